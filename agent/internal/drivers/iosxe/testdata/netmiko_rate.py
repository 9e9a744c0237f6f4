#!/usr/bin/python3
"""Commands per second of netmiko's send_command on one connection to the scripted router.

    netmiko_rate.py HOST PORT USER KEY_FILE COMMANDS

Prints the rate as a number.
"""
import sys
import time

from netmiko import ConnectHandler

host, port, user, key, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
conn = ConnectHandler(device_type="cisco_xe", host=host, port=port, username=user, key_file=key, use_keys=True,
                      allow_agent=False, timeout=20)
start = time.monotonic()
for _ in range(n):
    conn.send_command("show ip bgp neighbors 10.0.0.1 routes")
print(n / (time.monotonic() - start))
conn.disconnect()
