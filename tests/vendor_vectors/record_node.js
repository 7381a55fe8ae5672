// Signs the botocore Signature V4 cases again with @smithy/signature-v4 (they must agree) and
// records the COS signatures of cos-nodejs-sdk-v5's COS.getAuthorization; writes the three JSON
// files of golden vectors. Run by record.sh with NODE_PATH at its scratch directory.
'use strict';
const fs = require('fs');
const path = require('path');
const { SignatureV4 } = require('@smithy/signature-v4');
const { Sha256 } = require('@aws-crypto/sha256-js');
const COS = require('cos-nodejs-sdk-v5');

const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const boto = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const outDir = process.argv[4];

function parseQuery(q) {
  const out = {};
  if (!q) return out;
  for (const item of q.split('&')) {
    const at = item.indexOf('=');
    const n = decodeURIComponent(at < 0 ? item : item.slice(0, at));
    out[n] = at < 0 ? '' : decodeURIComponent(item.slice(at + 1));
  }
  return out;
}

async function main() {
  const signer = new SignatureV4({
    credentials: { accessKeyId: cases.access_key, secretAccessKey: cases.secret_key },
    region: cases.region, service: 's3', sha256: Sha256, uriEscapePath: false, applyChecksum: true,
  });
  const when = new Date(cases.time);
  for (const c of boto.sigv4) {
    const [hostname, port] = c.host.split(':');
    const headers = Object.assign({ host: c.host }, c.headers);
    delete headers['x-amz-date'];
    const signed = await signer.sign({
      method: c.method, protocol: 'https:', hostname, port: port ? Number(port) : undefined,
      path: c.path, query: parseQuery(c.query), headers,
    }, { signingDate: when });
    const a = signed.headers.authorization || signed.headers.Authorization;
    if (a !== c.authorization) {
      throw new Error(`signers disagree on "${c.name}":\n botocore ${c.authorization}\n smithy   ${a}`);
    }
    c.smithy_agrees = true;
  }
  fs.writeFileSync(path.join(outDir, 'sigv4.json'), JSON.stringify({
    access_key: cases.access_key, secret_key: cases.secret_key, region: cases.region,
    time: cases.time, unix: cases.unix, bucket: cases.bucket,
    recorded_with: 'botocore S3 client (boto3) and @smithy/signature-v4 5.7.5', cases: boto.sigv4,
  }, null, 1) + '\n');

  const cos = [];
  const ops = [
    { kind: 'head', method: 'head', query: {}, headers: {} },
    { kind: 'get', method: 'get', query: {}, headers: {} },
    { kind: 'range', method: 'get', query: {}, headers: { range: 'bytes=2-4' } },
    { kind: 'acl', method: 'get', query: { acl: '' }, headers: {} },
  ];
  for (const key of cases.keys) {
    for (const op of ops) {
      const headers = Object.assign({ host: cases.cos_host }, op.headers);
      const auth = COS.getAuthorization({
        SecretId: cases.access_key, SecretKey: cases.secret_key, Method: op.method, Key: key,
        Query: op.query, Headers: headers, KeyTime: cases.cos_key_time,
      });
      cos.push({ name: `${op.kind} ${key}`, kind: op.kind, key, method: op.method.toUpperCase(),
                 query: op.query, headers, authorization: auth });
    }
  }
  fs.writeFileSync(path.join(outDir, 'cos.json'), JSON.stringify({
    access_key: cases.access_key, secret_key: cases.secret_key, host: cases.cos_host,
    key_time: cases.cos_key_time, recorded_with: 'cos-nodejs-sdk-v5 3.0.0 COS.getAuthorization',
    cases: cos,
  }, null, 1) + '\n');

  fs.writeFileSync(path.join(outDir, 'ks3.json'), JSON.stringify({
    access_key: cases.access_key, secret_key: cases.secret_key, bucket: cases.bucket,
    recorded_with: 'botocore HmacV1Auth (the S3 V2 layout KS3 shares; the ACL request in the worker\'s layout)',
    cases: boto.v2,
  }, null, 1) + '\n');
}

main().catch((e) => { console.error(e.message || e); process.exit(1); });
