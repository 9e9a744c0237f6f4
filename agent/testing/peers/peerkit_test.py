"""The peer kit's framing, hello, request log and state file, over pipes."""
import os
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit  # noqa: E402


class Pipes:
    def __init__(self):
        self.to_peer_r, self.to_peer_w = os.pipe()
        self.from_peer_r, self.from_peer_w = os.pipe()


class FramingTest(unittest.TestCase):
    def test_both_framings_and_bad_headers(self):
        cases = [
            (False, b"<a/>]]>]]>", "<a/>"),
            (True, b"\n#3\n<a/\n#1\n>\n##\n", "<a/>"),
            (True, b"\n\n#4\n<b/>\n##\n", "<b/>"),
        ]
        for chunked, wire, want in cases:
            r, w = os.pipe()
            os.write(w, wire)
            os.close(w)
            f = peerkit.Framing(r, -1)
            f.chunked = chunked
            self.assertEqual(f.read_message(), want)
            os.close(r)
        for bad in (b"\n#0\n\n##\n", b"\n#x\n", b"\n#01\nx\n##\n"):
            r, w = os.pipe()
            os.write(w, bad)
            os.close(w)
            f = peerkit.Framing(r, -1)
            f.chunked = True
            with self.assertRaises(ValueError):
                f.read_message()
            os.close(r)

    def test_write_round_trips(self):
        for chunked in (False, True):
            r, w = os.pipe()
            f = peerkit.Framing(r, w)
            f.chunked = chunked
            f.write_message("<rpc/>")
            self.assertEqual(f.read_message(), "<rpc/>")


class MessageIdTest(unittest.TestCase):
    def test_plain_and_prefixed_rpc(self):
        cases = [('<rpc message-id="7" xmlns="u"/>', "7"),
                 ('<nc:rpc xmlns:nc="u" message-id="urn:uuid:1-2"><nc:get/></nc:rpc>', "urn:uuid:1-2"),
                 ('<rpc-reply message-id="3"/>', None), ("<hello/>", None)]
        for request, want in cases:
            self.assertEqual(peerkit.message_id(request), want, request)


class PeerTest(unittest.TestCase):
    def test_hello_negotiates_and_requests_are_logged(self):
        with tempfile.TemporaryDirectory() as d:
            for client_caps, chunked in (([peerkit.BASE_10, peerkit.BASE_11], True), ([peerkit.BASE_10], False)):

                class Echo(peerkit.NetconfPeer):
                    def handle(self, request):
                        return None if "close-session" in request else peerkit.rpc_reply(
                            peerkit.message_id(request), "<ok/>")

                p = Pipes()
                peer = Echo(d, capabilities=["urn:x"])
                peer.framing = peerkit.Framing(p.to_peer_r, p.from_peer_w)
                t = threading.Thread(target=peer.run)
                t.start()
                client = peerkit.Framing(p.from_peer_r, p.to_peer_w)
                hello = client.read_message()
                self.assertIn("urn:x", hello)
                client.write_message('<hello xmlns="%s"><capabilities>%s</capabilities></hello>' % (
                    peerkit.BASE_NS, "".join("<capability>%s</capability>" % c for c in client_caps)))
                client.chunked = chunked
                client.write_message('<rpc message-id="7"><get/></rpc>')
                self.assertIn('message-id="7"><ok/>', client.read_message())
                client.write_message('<rpc message-id="8"><close-session/></rpc>')
                t.join(5)
                self.assertFalse(t.is_alive())
            log = peerkit.RequestLog.read(d)
            self.assertEqual([e["session"] for e in log], [1, 1, 2, 2])
            with peerkit.StateFile(d) as st:
                self.assertEqual(st.data["counters"]["sessions"], 2)


if __name__ == "__main__":
    unittest.main()
