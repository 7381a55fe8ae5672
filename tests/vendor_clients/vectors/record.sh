#!/usr/bin/env bash
# Records the golden signature vectors of the vendor clients with the vendors' own public SDKs:
# botocore (installed with moto) for Signature V4 and the S3 V2 layout that KS3 shares, and, from
# the npm registry, @smithy/signature-v4 (a second V4 signer, which must agree with botocore) and
# cos-nodejs-sdk-v5 (COS.getAuthorization), ali-oss (OSS V4), esdk-obs-nodejs (OBS),
# @volcengine/tos-sdk (TOS V4) and qiniu (KODO download addresses and management tokens); the OBS
# custom-domain requests are caught whole from ObsClient. The npm packages are installed into a scratch
# directory outside the repository, run from there and removed; nothing of them is kept or linked.
# Not run by CI: run it by hand when a case is added, and commit the JSON it writes here.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
scratch="$(mktemp -d /tmp/tarnwell-vendor-vectors.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT

python3 -c "import botocore" 2>/dev/null || { echo "record.sh: botocore is missing" >&2; exit 1; }
command -v node >/dev/null && command -v npm >/dev/null || { echo "record.sh: node and npm are needed" >&2; exit 1; }

(cd "$scratch" && npm init -y >/dev/null &&
  npm install --silent --no-audit --no-fund \
    @smithy/signature-v4@5.7.5 @aws-crypto/sha256-js@5.2.0 cos-nodejs-sdk-v5@3.0.0 \
    ali-oss@6.23.0 esdk-obs-nodejs@3.26.8 @volcengine/tos-sdk@2.9.1 qiniu@7.15.2 >/dev/null)

python3 "$here/record_botocore.py" "$here/cases.json" "$scratch/botocore.json"
NODE_PATH="$scratch/node_modules" node "$here/record_node.js" "$here/cases.json" \
  "$scratch/botocore.json" "$here"
echo "record.sh: wrote the JSON files of $here"
