"""Recomputes the SigV4 signature of every recorded request with botocore, over the headers the
client listed as signed and at the client's own timestamp, and compares the whole Authorization
header byte for byte. Prints "OK <count>" or the first mismatch.
Usage: python3 sigv4_check.py RECORDS_FILE ACCESS_KEY SECRET_KEY [SESSION_TOKEN]
"""
import base64
import json
import sys

from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.compat import HTTPHeaders
from botocore.credentials import Credentials

records_path, ak, sk = sys.argv[1:4]
token = sys.argv[4] if len(sys.argv) > 4 else None
count = 0
for line in open(records_path):
    rec = json.loads(line)
    headers = {k.lower(): v for k, v in rec["headers"]}
    auth = headers.get("authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        continue
    fields = dict(part.strip().split("=", 1) for part in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    scope = fields["Credential"].split("/")
    region, service = scope[2], scope[3]
    signed = fields["SignedHeaders"].split(";")
    body = base64.b64decode(rec["body"])
    req = AWSRequest(method=rec["method"], url="http://" + headers["host"] + rec["path"], data=body,
                     headers={h: headers[h] for h in signed if h in headers})
    cls = S3SigV4Auth if service == "s3" else SigV4Auth
    signer = cls(Credentials(ak, sk, token), service, region)

    def only_signed(request, names=signed):
        out = HTTPHeaders()
        for name in names:
            out[name] = request.headers[name] if name in request.headers else ""
        return out

    signer.headers_to_sign = only_signed
    req.context["timestamp"] = headers["x-amz-date"]
    canonical = signer.canonical_request(req)
    string_to_sign = signer.string_to_sign(req, canonical)
    signature = signer.signature(string_to_sign, req)
    expected = "AWS4-HMAC-SHA256 Credential={}, SignedHeaders={}, Signature={}".format(
        signer.scope(req), fields["SignedHeaders"], signature)
    if expected != auth:
        print("MISMATCH", rec["method"], rec["path"])
        print(" client:  ", auth)
        print(" botocore:", expected)
        print(canonical)
        sys.exit(1)
    count += 1
print("OK", count)
