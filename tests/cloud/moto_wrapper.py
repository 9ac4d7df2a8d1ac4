"""The local cloud for the tests: moto's server with the function service run without Docker.

Replies of the function service are queued by the tests with
    POST /moto-api/static/lambda-simple/response  {"results": [...], "region": "..."}
where an entry may be a JSON object {"payload": ..., "log": "...", "function_error": "...", "sticky": true}
(a sticky last entry is not used up); with
log type Tail the log text comes back base64-encoded in x-amz-log-result.
Usage: python3 moto_wrapper.py -H 127.0.0.1 -p 0
"""
import base64
import json

from moto.core import authorization
from moto.core.config import default_user_config
from moto.awslambda_simple import models as simple
from moto.cognitoidentity import models as identity

default_user_config["lambda"] = {"use_docker": False}

_original_invoke = simple.LambdaSimpleBackend.invoke


def _invoke(self, function_name, qualifier, body, headers, response_headers):
    queue = self.lambda_simple_results_queue
    if not queue:
        return _original_invoke(self, function_name, qualifier, body, headers, response_headers)
    entry = queue[0]
    try:
        reply = json.loads(entry)
    except (TypeError, ValueError):
        reply = None
    # A last entry marked "sticky" answers every further call (a service that always agrees).
    if not (len(queue) == 1 and isinstance(reply, dict) and reply.get("sticky")):
        queue.pop(0)
    if not isinstance(reply, dict) or "payload" not in reply:
        return str.encode(entry)
    payload = reply["payload"]
    if not isinstance(payload, str):
        payload = json.dumps(payload)
    if reply.get("function_error"):
        response_headers["x-amz-function-error"] = reply["function_error"]
    if headers.get("X-Amz-Log-Type") == "Tail":
        response_headers["x-amz-log-result"] = base64.b64encode(reply.get("log", "").encode()).decode()
    return str.encode(payload)


simple.LambdaSimpleBackend.invoke = _invoke

_original_pool_init = identity.CognitoIdentityPool.__init__


def _pool_init(self, region, identity_pool_name, **kwargs):
    # A pool tagged "zelvane-pool-id" gets that id: the whole program signs in to the pool id it
    # was built with, and its tests make that pool here.
    _original_pool_init(self, region, identity_pool_name, **kwargs)
    wanted = (kwargs.get("tags") or {}).get("zelvane-pool-id")
    if wanted:
        self.identity_pool_id = wanted


identity.CognitoIdentityPool.__init__ = _pool_init
authorization.ActionAuthenticatorMixin.PUBLIC_OPERATIONS.append(
    "AWSCognitoIdentityService.GetCredentialsForIdentity")

if __name__ == "__main__":
    from moto.server import main
    main()
