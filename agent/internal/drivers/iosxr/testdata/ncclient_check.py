#!/usr/bin/python3
"""An independent NETCONF client (ncclient, iosxr device handler) against the scripted box:
lock, edit-config, validate, commit, the rollback action and a filtered get, plus what the
box refuses: a second session's lock, and the rollback request with an input wrapper.

Usage: ncclient_check.py HOST PORT USER KEY_FILE KNOWN_HOSTS          (prints "ok" or fails)
       ncclient_check.py HOST PORT USER KEY_FILE KNOWN_HOSTS loop N   (N gets on one session;
                                                                     prints {"per_second": ...})
"""
import json
import os
import shutil
import sys
import tempfile
import time

host, port, user, key, known = sys.argv[1:6]
home = tempfile.mkdtemp()
os.makedirs(os.path.join(home, ".ssh"))
shutil.copy(known, os.path.join(home, ".ssh", "known_hosts"))
os.environ["HOME"] = home  # ncclient verifies the host key against ~/.ssh/known_hosts

from ncclient import manager  # noqa: E402
from ncclient.operations import RPCError  # noqa: E402
from ncclient.xml_ import to_ele  # noqa: E402

XR = "http://cisco.com/ns/yang/"


def connect():
    return manager.connect(host=host, port=int(port), username=user, key_filename=key, hostkey_verify=True,
                           allow_agent=False, look_for_keys=False, device_params={"name": "iosxr"}, timeout=20)


def refused(fn, tag):
    try:
        fn()
    except RPCError as e:
        assert e.tag == tag, (e.tag, e.message)
        return
    raise AssertionError("expected rpc-error " + tag)


def loop(n):
    with connect() as m:
        start = time.monotonic()
        for _ in range(n):
            m.get(filter=("subtree", '<system-time xmlns="%sCisco-IOS-XR-shellutil-oper"/>' % XR))
        print(json.dumps({"per_second": n / (time.monotonic() - start)}))


if len(sys.argv) > 7 and sys.argv[6] == "loop":
    try:
        loop(int(sys.argv[7]))
    finally:
        shutil.rmtree(home, ignore_errors=True)
    sys.exit(0)

try:
    with connect() as m, connect() as other:
        assert any("Cisco-IOS-XR-ipv4-bgp-cfg" in c and "revision=" in c for c in m.server_capabilities)
        m.lock(target="candidate")
        refused(lambda: other.lock(target="candidate"), "lock-denied")
        m.edit_config(target="candidate", config=(
            '<config><router-static xmlns="%sCisco-IOS-XR-ip-static-cfg"><default-vrf><address-family><vrfipv4>'
            '<vrf-unicast><vrf-prefixes><vrf-prefix><prefix>10.77.0.0</prefix><prefix-length>16</prefix-length>'
            '<vrf-route><vrf-next-hop-table><vrf-next-hop-interface-name><interface-name>Null0</interface-name>'
            '</vrf-next-hop-interface-name></vrf-next-hop-table></vrf-route></vrf-prefix></vrf-prefixes>'
            '</vrf-unicast></vrfipv4></address-family></default-vrf></router-static></config>' % XR))
        m.validate(source="candidate")
        m.commit()
        m.unlock(target="candidate")
        got = m.get_config(source="running", filter=("subtree", '<router-static xmlns="%sCisco-IOS-XR-ip-static-cfg"/>'
                                                     % XR)).data_xml
        assert "10.77.0.0" in got, got
        oper = m.get(filter=("subtree", '<system-time xmlns="%sCisco-IOS-XR-shellutil-oper"/>' % XR)).data_xml
        assert "<host-name>" in oper, oper
        refused(lambda: m.dispatch(to_ele('<rollback xmlns="%sCisco-IOS-XR-cfgmgr-rollback-act"><input>'
                                          '<rollback-count>1</rollback-count><force/></input></rollback>' % XR)),
                "unknown-element")
        m.dispatch(to_ele('<roll-back-configuration-last xmlns="%sCisco-IOS-XR-cfgmgr-rollback-act"><count>1</count>'
                          '<force>true</force></roll-back-configuration-last>' % XR))
        got = m.get_config(source="running", filter=("subtree", '<router-static xmlns="%sCisco-IOS-XR-ip-static-cfg"/>'
                                                     % XR)).data_xml
        assert "10.77.0.0" not in got, got
        # A confirmed commit that nobody confirms goes back on its own.
        m.lock(target="candidate")
        m.edit_config(target="candidate", config=(
            '<config><routing-policy xmlns="%sCisco-IOS-XR-policy-repository-cfg"><route-policies><route-policy>'
            '<route-policy-name>RP-TMP</route-policy-name><rpl-route-policy>route-policy RP-TMP\n  pass\n'
            'end-policy\n</rpl-route-policy></route-policy></route-policies></routing-policy></config>' % XR))
        m.commit(confirmed=True, timeout="1")
        m.unlock(target="candidate")
        rp = '<routing-policy xmlns="%sCisco-IOS-XR-policy-repository-cfg"/>' % XR
        assert "RP-TMP" in m.get_config(source="running", filter=("subtree", rp)).data_xml
        time.sleep(1.5)
        assert "RP-TMP" not in m.get_config(source="running", filter=("subtree", rp)).data_xml
finally:
    shutil.rmtree(home, ignore_errors=True)
print("ok")
