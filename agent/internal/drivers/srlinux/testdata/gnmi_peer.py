#!/usr/bin/python3
"""A gNMI router played by python3-grpcio: an HTTP/2 and protobuf stack independent of the
agent's. Stubs are generated from the agent's gnmi.proto into the state folder at start.

usage: gnmi_peer.py PROTO_DIR STATE_DIR CERT KEY

Writes STATE_DIR/port once listening and appends one JSON line per call to
STATE_DIR/requests.jsonl (rpc, metadata username, paths as the peer decoded them, type,
encoding, Set updates and deletes). Get answers {"srl_nokia-system:version": "py"} for any path;
a wrong password is UNAUTHENTICATED.
"""
import json
import os
import subprocess
import sys
from concurrent import futures

proto_dir, state, cert, key = sys.argv[1:5]
subprocess.run(["protoc", "--proto_path=" + proto_dir, "--python_out=" + state, "--grpc_out=" + state,
                "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin", os.path.join(proto_dir, "gnmi.proto")],
               check=True)
sys.path.insert(0, state)

import grpc  # noqa: E402
import gnmi_pb2  # noqa: E402
import gnmi_pb2_grpc  # noqa: E402


def path_text(p):
    out = ""
    for e in p.elem:
        out += "/" + e.name + "".join("[%s=%s]" % (k, e.key[k]) for k in sorted(e.key))
    return out or "/"


def record(entry):
    with open(os.path.join(state, "requests.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


class Router(gnmi_pb2_grpc.gNMIServicer):
    def _auth(self, context):
        md = dict(context.invocation_metadata())
        if md.get("username") != "admin" or md.get("password") != "secret":
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "authentication failed")
        return md

    def Get(self, request, context):
        md = dict(context.invocation_metadata())
        record({"rpc": "Get", "username": md.get("username", ""), "paths": [path_text(p) for p in request.path],
                "type": int(request.type), "encoding": int(request.encoding)})
        self._auth(context)
        n = gnmi_pb2.Notification()
        for p in request.path:
            u = n.update.add()
            u.path.CopyFrom(p)
            u.val.json_ietf_val = json.dumps({"srl_nokia-system:version": "py"}).encode()
        return gnmi_pb2.GetResponse(notification=[n])

    def Set(self, request, context):
        record({"rpc": "Set", "updates": [[path_text(u.path), u.val.json_ietf_val.decode()] for u in request.update],
                "deletes": [path_text(p) for p in request.delete], "replaces": len(request.replace)})
        self._auth(context)
        return gnmi_pb2.SetResponse()


server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
gnmi_pb2_grpc.add_gNMIServicer_to_server(Router(), server)
creds = grpc.ssl_server_credentials([(open(key, "rb").read(), open(cert, "rb").read())])
port = server.add_secure_port("127.0.0.1:0", creds)
server.start()
with open(os.path.join(state, "port.tmp"), "w") as f:
    f.write(str(port))
os.rename(os.path.join(state, "port.tmp"), os.path.join(state, "port"))
server.wait_for_termination()
