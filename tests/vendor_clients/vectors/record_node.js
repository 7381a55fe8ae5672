// Signs the botocore Signature V4 cases again with @smithy/signature-v4 (they must agree) and
// records the COS signatures of cos-nodejs-sdk-v5's COS.getAuthorization; writes the three JSON
// files of golden vectors. Run by record.sh with NODE_PATH at its scratch directory.
'use strict';
const fs = require('fs');
const path = require('path');

// Which families to record: all by default; RECORD_ONLY=oss,obs (a comma list) for some.
const only = process.env.RECORD_ONLY ? process.env.RECORD_ONLY.split(',') : null;
const wanted = (name) => !only || only.includes(name);

const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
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

async function recordV4CosKs3() {
  const { SignatureV4 } = require('@smithy/signature-v4');
  const { Sha256 } = require('@aws-crypto/sha256-js');
  const COS = require('cos-nodejs-sdk-v5');
  const boto = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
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
    { kind: 'pinned', method: 'get', query: { versionId: cases.pin.version_id },
      headers: { range: 'bytes=2-4', 'if-match': cases.pin.etag } },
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


// The operations every vendor family is recorded for, over every key of cases.json.
const objectOps = [
  { kind: 'head', method: 'HEAD', query: {}, headers: {} },
  { kind: 'get', method: 'GET', query: {}, headers: {} },
  { kind: 'range', method: 'GET', query: {}, headers: { range: 'bytes=2-4' } },
  { kind: 'acl', method: 'GET', query: { acl: '' }, headers: {} },
  { kind: 'restore', method: 'POST', query: { restore: '' }, headers: { 'content-type': 'application/xml' } },
  // A read pinned to the version a lookup saw: If-Match with its ETag and its version id.
  { kind: 'pinned', method: 'GET', query: { versionId: cases.pin.version_id },
    headers: { range: 'bytes=2-4', 'If-Match': cases.pin.etag } },
];

function writeJson(name, doc) {
  fs.writeFileSync(path.join(outDir, name), JSON.stringify(doc, null, 1) + '\n');
}

// OSS: ali-oss's own V4 signer (signUtils.authorizationV4, what the client calls with
// authorizationV4 on), fed the headers its createRequest sets.
function recordOss() {
  const signUtils = require('ali-oss/lib/common/signUtils');
  const o = cases.oss;
  const out = [];
  for (const key of cases.keys) {
    for (const op of objectOps) {
      const headers = Object.assign({ 'x-oss-date': o.stamp, 'x-oss-content-sha256': 'UNSIGNED-PAYLOAD' },
                                    op.headers);
      const auth = signUtils.authorizationV4(cases.access_key, cases.secret_key, o.region, op.method,
                                             { headers, queries: op.query }, o.bucket, key);
      out.push({ name: `${op.kind} ${key}`, kind: op.kind, key, method: op.method, query: op.query,
                 headers, authorization: auth });
    }
  }
  writeJson('oss.json', { access_key: cases.access_key, secret_key: cases.secret_key, region: o.region,
    bucket: o.bucket, host: o.host, stamp: o.stamp, unix: o.unix,
    recorded_with: 'ali-oss 6.23.0 signUtils.authorizationV4', cases: out });
}

// OBS: esdk-obs-nodejs's own header signer (Utils.prototype.doAuth), given the request as the
// client builds it for a virtual-host bucket: the resource "/bucket/<key escaped with '/' safe>"
// and the sub-resource text.
function recordObs() {
  const Utils = require('esdk-obs-nodejs/lib/utils');
  const o = cases.obs;
  const utils = Object.create(Utils.prototype);
  Object.assign(utils, { ak: cases.access_key, sk: cases.secret_key, isCname: false,
                         log: { isLevelEnabled: () => false } });
  const context = { headerPrefix: 'x-obs-', headerMetaPrefix: 'x-obs-meta-', authPrefix: 'OBS',
                    stsToken: 'x-obs-security-token' };
  const out = [];
  for (const key of cases.keys) {
    for (const op of objectOps.filter((x) => x.kind !== 'restore')) {
      const headers = Object.assign({ Date: o.date }, op.headers);
      const q = Object.entries(op.query).map(([n, v]) => (v ? n + '=' + encodeURIComponent(v) : n));
      const opt = { method: op.method, headers: Object.assign({}, headers),
                    uri: '/' + o.bucket + '/' + utils.encodeURIWithSafe(key, '/'),
                    urlPath: q.length ? '?' + q.join('&') : '' };
      utils.doAuth(opt, 'recordObs', context);
      out.push({ name: `${op.kind} ${key}`, kind: op.kind, key, method: op.method, query: op.query,
                 headers, authorization: opt.headers.Authorization });
    }
  }
  writeJson('obs.json', { access_key: cases.access_key, secret_key: cases.secret_key,
    bucket: o.bucket, host: o.host, date: o.date,
    recorded_with: 'esdk-obs-nodejs 3.26.8 Utils.doAuth', cases: out });
}

// OBS in custom-domain mode (is_cname) at an IP endpoint: the whole requests ObsClient sends,
// caught by a third_http_lib of ours before any connection is made. The endpoint is the host as
// it is, the path the key alone, and the signed resource "/<host>/<key>". In this mode the SDK
// signs with the "AWS" prefix of the same HMAC-SHA1 layout; its date comes from the clock and is
// kept with each case.
async function recordObsCustomDomain() {
  const ObsClient = require('esdk-obs-nodejs');
  const { EventEmitter } = require('events');
  const caught = [];
  const lib = { request(opt) {
    caught.push(opt);
    const req = new EventEmitter();
    for (const f of ['setTimeout', 'write', 'abort', 'destroy']) req[f] = () => {};
    req.end = () => setImmediate(() => req.emit('error', new Error('caught')));
    return req;
  } };
  const endpoint = cases.obs_custom_domain.endpoint;
  const client = new ObsClient({ access_key_id: cases.access_key, secret_access_key: cases.secret_key,
                                 server: endpoint, is_cname: true, third_http_lib: lib,
                                 max_retry_count: 0 });
  await new Promise((r) => setTimeout(r, 100));  // the factory finishes on the next turns
  const out = [];
  for (const key of cases.keys) {
    const calls = [
      ['head', (cb) => client.getObjectMetadata({ Bucket: cases.obs.bucket, Key: key }, cb)],
      ['get', (cb) => client.getObject({ Bucket: cases.obs.bucket, Key: key }, cb)],
      ['pinned', (cb) => client.getObject({ Bucket: cases.obs.bucket, Key: key, Range: 'bytes=2-4',
                                            IfMatch: cases.pin.etag, VersionId: cases.pin.version_id }, cb)],
    ];
    for (const [kind, call] of calls) {
      caught.length = 0;
      await new Promise((r) => call(() => r()));
      if (caught.length !== 1) throw new Error(`obs custom domain ${kind} ${key}: ${caught.length} requests`);
      const c = caught[0];
      out.push({ name: `${kind} ${key}`, kind, key, method: c.method, host: c.host, port: c.port,
                 wire_path: c.path, date: c.headers.Date, authorization: c.headers.Authorization });
    }
  }
  writeJson('obs_custom_domain.json', { access_key: cases.access_key, secret_key: cases.secret_key,
    endpoint, bucket: cases.obs.bucket, version_id: cases.pin.version_id, etag: cases.pin.etag,
    recorded_with: 'esdk-obs-nodejs 3.26.8 ObsClient with is_cname (requests caught before sending)',
    cases: out });
}

// TOS: the whole requests @volcengine/tos-sdk's TosClient sends, caught by an axios adapter of
// ours before any connection is made. The SDK takes its date from the clock, so each case keeps
// the SDK's own x-tos-date (and its Unix seconds) beside the Authorization.
async function recordTos() {
  const { TosClient } = require('@volcengine/tos-sdk');
  const t = cases.tos;
  const client = new TosClient({ accessKeyId: cases.access_key, accessKeySecret: cases.secret_key,
                                 region: t.region, endpoint: t.host, bucket: t.bucket });
  const caught = [];
  client.axiosInst.defaults.adapter = async (config) => {
    caught.push(config);
    return { status: 200, statusText: 'OK', headers: { 'x-tos-request-id': 'recorded' }, data: '', config };
  };
  const out = [];
  for (const key of cases.keys) {
    const calls = [
      ['head', () => client.headObject(key)],
      ['get', () => client.getObjectV2({ key, dataType: 'buffer' })],
      ['range', () => client.getObjectV2({ key, range: 'bytes=2-4', dataType: 'buffer' })],
      ['pinned', () => client.getObjectV2({ key, range: 'bytes=2-4', ifMatch: cases.pin.etag,
                                            versionId: cases.pin.version_id, dataType: 'buffer' })],
      ['acl', () => client.getObjectAcl(key)],
      ['restore', () => client.restoreObject({ key, days: 1 })],
    ];
    for (const [kind, call] of calls) {
      caught.length = 0;
      await call().catch(() => {});  // our empty reply may not parse; the request is what counts
      if (caught.length !== 1) throw new Error(`tos ${kind} ${key}: ${caught.length} requests`);
      const c = caught[0];
      const headers = {};
      for (const [n, v] of Object.entries(c.headers)) {
        if (typeof v === 'string' && n !== 'user-agent' && n !== 'authorization') headers[n.toLowerCase()] = v;
      }
      const stamp = headers['x-tos-date'];
      const unix = Date.UTC(+stamp.slice(0, 4), +stamp.slice(4, 6) - 1, +stamp.slice(6, 8),
                            +stamp.slice(9, 11), +stamp.slice(11, 13), +stamp.slice(13, 15)) / 1000;
      out.push({ name: `${kind} ${key}`, kind, key, method: c.method.toUpperCase(),
                 host: new URL(c.baseURL).host, wire_path: c.url, query: c.params || {}, headers,
                 body: typeof c.data === 'string' ? c.data : JSON.stringify(c.data), unix,
                 authorization: c.headers.authorization });
    }
  }
  writeJson('tos.json', { access_key: cases.access_key, secret_key: cases.secret_key,
    region: t.region, bucket: t.bucket, host: t.host,
    recorded_with: '@volcengine/tos-sdk 2.9.1 TosClient (requests caught before sending)', cases: out });
}

// KODO: qiniu's BucketManager.privateDownloadUrl (a given deadline) and util.generateAccessToken
// (the "QBox" management token) of the stat call, util.encodedEntry naming the file.
function recordKodo() {
  const qiniu = require('qiniu');
  const k = cases.kodo;
  const mac = new qiniu.auth.digest.Mac(cases.access_key, cases.secret_key);
  const bm = new qiniu.rs.BucketManager(mac, new qiniu.conf.Config());
  const out = [];
  for (const domain of k.domains) {
    for (const key of cases.keys.concat(k.extra_keys)) {
      const statUrl = k.rs_host + '/stat/' + qiniu.util.encodedEntry(k.bucket, key);
      out.push({ name: `${domain} ${key}`, domain, key,
                 download: bm.privateDownloadUrl(domain, key, k.deadline),
                 stat_url: statUrl, stat_token: qiniu.util.generateAccessToken(mac, statUrl, null) });
    }
  }
  writeJson('kodo.json', { access_key: cases.access_key, secret_key: cases.secret_key,
    bucket: k.bucket, deadline: k.deadline, rs_host: k.rs_host,
    recorded_with: 'qiniu 7.15.2 BucketManager.privateDownloadUrl and util.generateAccessToken',
    cases: out });
}

async function main() {
  if (wanted('v4')) await recordV4CosKs3();
  if (wanted('oss')) recordOss();
  if (wanted('obs')) recordObs();
  if (wanted('obs')) await recordObsCustomDomain();
  if (wanted('tos')) await recordTos();
  if (wanted('kodo')) recordKodo();
}

main().catch((e) => { console.error(e.message || e); process.exit(1); });
