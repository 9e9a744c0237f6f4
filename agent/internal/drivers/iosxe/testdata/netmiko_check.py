#!/usr/bin/python3
"""Drives the scripted IOS XE router with netmiko's cisco_xe driver, as network engineers do.

    netmiko_check.py HOST PORT USER KEY_FILE

Prints one JSON object: the show version output, the learned prompt, the configuration result.
"""
import json
import sys

from netmiko import ConnectHandler

host, port, user, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
conn = ConnectHandler(device_type="cisco_xe", host=host, port=port, username=user, key_file=key, use_keys=True,
                      allow_agent=False, timeout=20, global_delay_factor=0.5)
out = {"prompt": conn.find_prompt(), "version": conn.send_command("show version")}
out["config"] = conn.send_config_set(["interface GigabitEthernet9", "description set by netmiko"])
out["save"] = conn.save_config()
out["running"] = conn.send_command("show running-config")
conn.disconnect()
print(json.dumps(out))
