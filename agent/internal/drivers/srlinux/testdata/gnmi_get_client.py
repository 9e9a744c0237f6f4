#!/usr/bin/python3
"""Gets of one small path over one python3-grpcio channel, one after another: the reference rate
the agent's own client is compared with in the benchmark.

usage: gnmi_get_client.py PROTO_DIR WORK_DIR CA_FILE PORT COUNT
Prints the Gets per second and the client's CPU time per Get in microseconds.
"""
import os
import subprocess
import sys
import time

proto_dir, work, ca, port, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
subprocess.run(["protoc", "--proto_path=" + proto_dir, "--python_out=" + work, "--grpc_out=" + work,
                "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin", os.path.join(proto_dir, "gnmi.proto")],
               check=True)
sys.path.insert(0, work)

import grpc  # noqa: E402
import gnmi_pb2  # noqa: E402
import gnmi_pb2_grpc  # noqa: E402

creds = grpc.ssl_channel_credentials(root_certificates=open(ca, "rb").read())
channel = grpc.secure_channel("127.0.0.1:%d" % port, creds, options=[("grpc.enable_http_proxy", 0)])
stub = gnmi_pb2_grpc.gNMIStub(channel)
path = gnmi_pb2.Path(elem=[gnmi_pb2.PathElem(name="system"), gnmi_pb2.PathElem(name="information")])
req = gnmi_pb2.GetRequest(path=[path], type=gnmi_pb2.GetRequest.STATE, encoding=gnmi_pb2.JSON_IETF)
md = [("username", "admin"), ("password", "secret")]
stub.Get(req, metadata=md, timeout=30)
start, cpu = time.monotonic(), time.process_time()
for _ in range(count):
    stub.Get(req, metadata=md, timeout=30)
print("%.1f %.1f" % (count / (time.monotonic() - start), (time.process_time() - cpu) * 1e6 / count))
