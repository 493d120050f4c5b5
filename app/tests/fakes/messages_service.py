#!/usr/bin/env python3
"""A stand-in for the model service Claude Code talks to, on loopback.

Each turn asks for one Bash command from COMMANDS_FILE (one a line, in
order), then ends with a short text. It writes its port to PORT_FILE and,
given LOG_FILE, the messages of each request that offers tools.
Usage: messages_service.py COMMANDS_FILE PORT_FILE [LOG_FILE]
"""
import http.server
import json
import sys

commands = [line.rstrip("\n") for line in open(sys.argv[1], encoding="utf-8") if line.strip()]
asked = 0


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(404)
        self.end_headers()

    def do_POST(self):
        global asked
        body = self.rfile.read(int(self.headers.get("content-length", 0)))
        if not self.path.startswith("/v1/messages") or "count_tokens" in self.path:
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.end_headers()
            self.wfile.write(b'{"input_tokens":1}')
            return
        request = json.loads(body)
        if request.get("tools") and len(sys.argv) > 3:
            with open(sys.argv[3], "a", encoding="utf-8") as log:
                log.write(json.dumps(request.get("messages", [])) + "\n")
        # Only the main loop offers tools; side requests (titles) get text.
        if request.get("tools") and asked < len(commands):
            block = {"type": "tool_use", "id": "toolu_%d" % asked, "name": "Bash", "input": {}}
            delta = {"type": "input_json_delta",
                     "partial_json": json.dumps({"command": commands[asked], "description": "Check the score"})}
            stop = "tool_use"
            asked += 1
        else:
            block = {"type": "text", "text": ""}
            delta = {"type": "text_delta", "text": "Checked."}
            stop = "end_turn"
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.end_headers()

        def event(name, data):
            data["type"] = name
            self.wfile.write(("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode())

        event("message_start", {"message": {"id": "msg_%d" % asked, "type": "message", "role": "assistant",
                                            "content": [], "model": request.get("model", "stand-in"),
                                            "stop_reason": None, "stop_sequence": None,
                                            "usage": {"input_tokens": 1, "output_tokens": 1}}})
        event("content_block_start", {"index": 0, "content_block": block})
        event("content_block_delta", {"index": 0, "delta": delta})
        event("content_block_stop", {"index": 0})
        event("message_delta", {"delta": {"stop_reason": stop, "stop_sequence": None}, "usage": {"output_tokens": 1}})
        event("message_stop", {})


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[2], "w", encoding="utf-8") as port:
    port.write(str(server.server_address[1]))
server.serve_forever()
