#!/usr/bin/env python3
"""The local stack the program runs against when no cloud settings are given: moto on 127.0.0.1 with
the account's buckets (the archive list object with its "md5" metadata, the permission switch, the
log bucket), the collection and progress tables, the throttling function and the identity pool,
plus an HTTP server of synthetic GUPPI raw files that the archive list points at.

    local_stack.py --build BUILD_DIR --state DIR [--rate BYTES_PER_S] [--parent PID] [--faulty]

Writes DIR/stack.env (AWS_ENDPOINT_URL=...) once everything answers, then serves until SIGINT or
SIGTERM, or until the process PID (the run command) is gone. The bucket, table and pool names are the build's (read from BUILD_DIR/CMakeCache.txt).
"""
import argparse
import hashlib
import http.server
import importlib.util
import io
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def build_settings(build_dir):
    values = {}
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"^(ZELVANE_[A-Z_]+):[A-Z]+=(.*)$", line.strip())
            if m:
                values[m.group(1)] = m.group(2)
    return values


def load_moto_patches():
    """The project's moto wrapper (function service without Docker, log tails), then replies of the
    throttling function: "success" whenever no reply is queued."""
    spec = importlib.util.spec_from_file_location("moto_wrapper", os.path.join(ROOT, "tests", "cloud", "moto_wrapper.py"))
    wrapper = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(wrapper)
    from moto.awslambda_simple import models as simple
    queued_invoke = simple.LambdaSimpleBackend.invoke

    def invoke(self, function_name, qualifier, body, headers, response_headers):
        if not self.lambda_simple_results_queue:
            return json.dumps({"status": "success"}).encode()
        return queued_invoke(self, function_name, qualifier, body, headers, response_headers)

    simple.LambdaSimpleBackend.invoke = invoke


class RawFiles(http.server.SimpleHTTPRequestHandler):
    """GET and HEAD of the raw files with byte ranges, at a limited rate (per connection) so that a
    job's downloads last long enough to be watched (and stopped)."""
    rate = 4000000
    directory_root = "."

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=self.directory_root, **kwargs)

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve(True)

    def do_HEAD(self):
        self.serve(False)

    def serve(self, body):
        name = os.path.basename(self.path.split("?")[0])
        path = os.path.join(self.directory_root, name)
        if not name or not os.path.isfile(path):
            self.send_error(404)
            return
        size = os.path.getsize(path)
        start, end = 0, size
        status = 200
        m = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range", ""))
        if m:
            start = int(m.group(1))
            end = min(size, int(m.group(2)) + 1) if m.group(2) else size
            if start >= size:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.end_headers()
                return
            status = 206
        self.send_response(status)
        self.send_header("Content-Length", str(end - start))
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{end - 1}/{size}")
        self.end_headers()
        if not body:
            return
        chunk = 65536
        with open(path, "rb") as f:
            f.seek(start)
            left = end - start
            while left > 0:
                data = f.read(min(chunk, left))
                if not data:
                    break
                try:
                    self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    return
                left -= len(data)
                time.sleep(len(data) / self.rate)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def lambda_zip():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("lambda_function.py", "def lambda_handler(event, context):\n    return {'status': 'success'}\n")
    return buf.getvalue()


def seed(endpoint, settings, list_bytes):
    import boto3
    kw = dict(endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="testing", aws_secret_access_key="testing")
    s3 = boto3.client("s3", **kw)
    download_bucket = settings["ZELVANE_DOWNLOAD_BUCKET"]
    for bucket in (download_bucket, settings["ZELVANE_LOG_BUCKET"]):
        s3.create_bucket(Bucket=bucket)
    s3.put_object(Bucket=download_bucket, Key="ALLOW_VOV_DOWNLOADS", Body=b"PROCEED\n")
    s3.put_object(Bucket=download_bucket, Key="oda_file_lists/oda_files_valid.fb", Body=list_bytes,
                  Metadata={"md5": hashlib.md5(list_bytes).hexdigest()})

    dynamodb = boto3.client("dynamodb", **kw)
    for table, key in ((settings["ZELVANE_COLLECTIONS_TABLE"], "collection_id"), ("EngineProgress", "uuid")):
        dynamodb.create_table(TableName=table, KeySchema=[{"AttributeName": key, "KeyType": "HASH"}],
                              AttributeDefinitions=[{"AttributeName": key, "AttributeType": "S"}],
                              BillingMode="PAY_PER_REQUEST")

    iam = boto3.client("iam", **kw)
    role = iam.create_role(RoleName="zelvane-throttle", AssumeRolePolicyDocument=json.dumps({
        "Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": {"Service": "lambda.amazonaws.com"},
                                                "Action": "sts:AssumeRole"}]}))["Role"]["Arn"]
    boto3.client("lambda", **kw).create_function(
        FunctionName="throttle_vov_download_func", Runtime="python3.11", Role=role,
        Handler="lambda_function.lambda_handler", Code={"ZipFile": lambda_zip()})

    # moto names its pools at random: the pool is renamed to the build's pool id in the backend.
    identity = boto3.client("cognito-identity", **kw)
    made = identity.create_identity_pool(IdentityPoolName="zelvane", AllowUnauthenticatedIdentities=True)["IdentityPoolId"]
    wanted = settings["ZELVANE_IDENTITY_POOL_ID"]
    from moto.cognitoidentity.models import cognitoidentity_backends
    for account in list(cognitoidentity_backends.keys()):
        backend = cognitoidentity_backends[account]["us-east-1"]
        if made in backend.identity_pools:
            pool = backend.identity_pools.pop(made)
            pool.identity_pool_id = wanted
            backend.identity_pools[wanted] = pool
            if made in getattr(backend, "pools_identities", {}):
                backend.pools_identities[wanted] = backend.pools_identities.pop(made)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--state", required=True)
    ap.add_argument("--rate", type=int, default=4000000)
    ap.add_argument("--parent", type=int, default=0)
    ap.add_argument("--faulty", action="store_true", help="add an object whose file is shorter than listed (tests)")
    args = ap.parse_args()
    settings = build_settings(args.build)
    os.makedirs(args.state, exist_ok=True)
    env_file = os.path.join(args.state, "stack.env")
    if os.path.exists(env_file):
        os.remove(env_file)

    load_moto_patches()
    import logging
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    from moto.server import ThreadedMotoServer
    moto = ThreadedMotoServer("127.0.0.1", 0, verbose=False)
    moto.start()
    endpoint = "http://127.0.0.1:%d" % moto.get_host_and_port()[1]

    raw_dir = os.path.join(args.state, "archive")
    RawFiles.rate = args.rate
    RawFiles.directory_root = raw_dir
    raw_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RawFiles)
    threading.Thread(target=raw_server.serve_forever, daemon=True).start()
    base_url = "http://127.0.0.1:%d/raw" % raw_server.server_address[1]

    list_path = os.path.join(args.state, "oda_files_valid.fb")
    tool = os.path.join(args.build, "tests", "gui", "zelvane_local_archive")
    subprocess.run([tool, raw_dir, list_path, base_url] + (["--faulty"] if args.faulty else []), check=True,
                   stdout=subprocess.DEVNULL)
    with open(list_path, "rb") as f:
        seed(endpoint, settings, f.read())

    with open(env_file + ".tmp", "w") as f:
        f.write(f"AWS_ENDPOINT_URL={endpoint}\nZELVANE_RAW_URL={base_url}\n")
    os.rename(env_file + ".tmp", env_file)
    print(f"local stack: cloud at {endpoint}, raw files at {base_url}", flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    # Started by the run command with Ctrl+C ignored: the window ends first, then the command stops
    # the stack.
    if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
        signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(0.5):
        if args.parent and not alive(args.parent):
            break
    raw_server.shutdown()
    moto.stop()


if __name__ == "__main__":
    main()
