"""Signature V4 requests of boto3's S3 client and the HMAC-SHA1 (V2) signatures of botocore's
HmacV1Auth, at a fixed instant, for the cases in cases.json. Nothing is sent: every request is
caught before it leaves (the 'before-send' event answers it)."""
import datetime
import json
import sys
import urllib.parse
from unittest import mock

import boto3
import botocore.auth
import botocore.awsrequest
import botocore.config
import botocore.credentials

cases = json.load(open(sys.argv[1]))
fixed = datetime.datetime.strptime(cases["time"], "%Y-%m-%dT%H:%M:%SZ")
out = {"sigv4": [], "v2": []}


def s3_client(style):
    return boto3.client(
        "s3",
        region_name=cases["region"],
        endpoint_url=cases["s3_endpoints"][style],
        aws_access_key_id=cases["access_key"],
        aws_secret_access_key=cases["secret_key"],
        config=botocore.config.Config(s3={"addressing_style": style}, retries={"max_attempts": 0}),
    )


def capture(client, op, **kw):
    seen = {}

    def before_send(request, **_):
        seen["request"] = request
        return botocore.awsrequest.AWSResponse(request.url, 200, {}, None)

    client.meta.events.register_first("before-send.s3", before_send)
    with mock.patch.object(botocore.auth, "get_current_datetime", return_value=fixed):
        try:
            getattr(client, op)(**kw)
        except Exception:  # the fake reply has no body to parse; the request is what counts
            pass
    client.meta.events.unregister("before-send.s3", before_send)
    return seen["request"]


ops = [
    ("head", "virtual", "head_object", {}),
    ("get", "path", "get_object", {}),
    ("range", "virtual", "get_object", {"Range": "bytes=2-4"}),
    ("range", "path", "get_object", {"Range": "bytes=0-0"}),
    ("acl", "path", "get_object_acl", {}),
    ("acl", "virtual", "get_object_acl", {}),
    # A read pinned to the version a lookup saw: If-Match with its ETag and its version id.
    ("pinned", "virtual", "get_object", {"Range": "bytes=2-4", "IfMatch": cases["pin"]["etag"],
                                         "VersionId": cases["pin"]["version_id"]}),
    ("pinned", "path", "get_object", {"Range": "bytes=2-4", "IfMatch": cases["pin"]["etag"],
                                      "VersionId": cases["pin"]["version_id"]}),
]
clients = {style: s3_client(style) for style in ("virtual", "path")}
for key in cases["keys"]:
    for kind, style, op, extra in ops:
        req = capture(clients[style], op, Bucket=cases["bucket"], Key=key, **extra)
        auth = req.headers["Authorization"].decode() if isinstance(req.headers["Authorization"], bytes) else req.headers["Authorization"]
        signed = auth.split("SignedHeaders=")[1].split(",")[0].split(";")
        headers = {}
        for name in signed:
            if name == "host":
                continue
            v = req.headers[name]
            headers[name] = v.decode() if isinstance(v, bytes) else v
        u = urllib.parse.urlsplit(req.url)
        out["sigv4"].append({
            "name": f"{kind} {style} {key}",
            "kind": kind, "addressing": style, "key": key, "method": req.method,
            "host": u.netloc, "path": u.path, "query": u.query,
            "headers": headers, "authorization": auth,
        })

# KS3 shares the S3 V2 layout for requests without vendor headers; the ACL request escapes the
# object as a query component and dates without a weekday.
date = "Mon, 06 May 2024 07:08:09 GMT"
acl_date = "06 May 2024 07:08:09 GMT"
creds = botocore.credentials.Credentials(cases["access_key"], cases["secret_key"])
for key in cases["keys"]:
    pinned = {"Range": "bytes=2-4", "If-Match": cases["pin"]["etag"]}
    for kind, method, extra, query in (("head", "HEAD", {}, ""), ("get", "GET", {}, ""),
                                       ("range", "GET", {"Range": "bytes=2-4"}, ""),
                                       ("pinned", "GET", pinned,
                                        "versionId=" + cases["pin"]["version_id"])):
        path = "/" + urllib.parse.quote(key, safe="/~")
        url = "https://%s.%s%s" % (cases["bucket"], cases["ks3_host"], path)
        if query:
            url += "?" + query
        req = botocore.awsrequest.AWSRequest(method=method, url=url, headers=dict(extra))
        req.auth_path = "/" + cases["bucket"] + path
        auth = botocore.auth.HmacV1Auth(creds)
        with mock.patch.object(auth, "_get_date", return_value=date):
            auth.add_auth(req)
        out["v2"].append({
            "name": f"{kind} {key}", "kind": kind, "key": key, "method": method,
            "host": "%s.%s" % (cases["bucket"], cases["ks3_host"]), "path": path, "query": query,
            "headers": dict(extra), "date": date,
            "signature": req.headers["Authorization"].split(":", 1)[1],
        })
    escaped = urllib.parse.quote_plus(key, safe="-_.~")
    resource = ("/" + cases["bucket"] + "/" + escaped).replace("//", "/%2F")
    url = "https://%s.%s/%s?acl" % (cases["bucket"], cases["ks3_host"], escaped)
    req = botocore.awsrequest.AWSRequest(method="GET", url=url, headers={})
    req.auth_path = resource
    auth = botocore.auth.HmacV1Auth(creds)
    with mock.patch.object(auth, "_get_date", return_value=acl_date):
        auth.add_auth(req)
    out["v2"].append({
        "name": f"acl {key}", "kind": "acl", "key": key, "method": "GET",
        "host": "%s.%s" % (cases["bucket"], cases["ks3_host"]), "path": "/" + escaped,
        "headers": {}, "date": acl_date,
        "signature": req.headers["Authorization"].split(":", 1)[1],
    })

json.dump(out, open(sys.argv[2], "w"), indent=1, ensure_ascii=False)
