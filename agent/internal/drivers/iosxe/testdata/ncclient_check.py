#!/usr/bin/python3
"""Drives the scripted IOS XE router's NETCONF side with ncclient's iosxe handler.

    ncclient_check.py HOST PORT USER KEY_FILE

Prints one JSON object: the capabilities seen, the running configuration after a candidate
edit and commit, and the error of a refused edit.
"""
import json
import sys

from ncclient import manager
from ncclient.operations import RPCError

host, port, user, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
BLOCK = '<config><cli-config-data-block xmlns="http://cisco.com/yang/cisco-ia">%s</cli-config-data-block></config>'
with manager.connect(host=host, port=port, username=user, key_filename=key, hostkey_verify=False,
                     allow_agent=False, look_for_keys=False, device_params={"name": "iosxe"}, timeout=20) as m:
    out = {"candidate": ":candidate" in m.server_capabilities}
    with m.locked("candidate"):
        m.edit_config(target="candidate", config=BLOCK % "ip prefix-list PL-NC seq 5 permit 10.7.0.0/16")
        m.commit()
        try:
            m.edit_config(target="candidate", config=BLOCK % "ip route 10.0.0.0 255.0.255.0 Null0")
            out["refused"] = None
        except RPCError as e:
            out["refused"] = str(e)
        m.discard_changes()
    out["running"] = m.get_config(source="running").data_xml
print(json.dumps(out))
