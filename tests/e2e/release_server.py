"""A small publisher's server for the download tests: it serves a feed and programs on the loopback
address only, answers Range requests guarded by If-Range as a web server does, counts the body bytes
it sends, and makes the faults it is told to make. Also usable as an HTTP forward proxy (requests in
absolute form), and over TLS with a certificate the tests make.

Faults, per served path (see Resource): `cuts` (offsets at which the next requests close the
connection mid-body, one per request), `ignore_range` (answer 200 with the whole file), `delay`
(seconds between 4 KiB pieces: a slow server), `status` (e.g. 404), `redirect` (a path to send a 302
to), `bad_range` (a 206 that is not the range asked), and `validator` ("etag", "last-modified",
"last-modified-now" for a date within the second it is sent, or "none"). Changing `content` or calling `touch()`
between two requests is a file that changed on the server.
"""
import dataclasses
import email.utils
import hashlib
import http.server
import socket
import ssl
import sys
import threading
import time

PIECE = 4096
# Every request is answered or given up within this long; no test waits on a stuck server.
SOCKET_TIMEOUT = 30


@dataclasses.dataclass
class Resource:
    content: bytes
    cuts: list = dataclasses.field(default_factory=list)
    ignore_range: bool = False
    delay: float = 0.0
    status: int = 200
    redirect: str = ""
    validator: str = "etag"
    bad_range: bool = False  # a 206 whose Content-Range is not the range asked
    generation: int = 1

    def touch(self):
        """The file is published again: a new validator, whatever its bytes."""
        self.generation += 1

    @property
    def etag(self):
        return '"%s-%d"' % (hashlib.sha256(self.content).hexdigest()[:16], self.generation)

    @property
    def last_modified(self):
        # "last-modified-now": changed in the very second it is sent, which makes the date a weak validator.
        if self.validator == "last-modified-now":
            return email.utils.formatdate(time.time(), usegmt=True)
        return email.utils.formatdate(1_700_000_000 + self.generation * 3600, usegmt=True)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = SOCKET_TIMEOUT

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server.owner
        path = self.path
        if server.proxy:
            # A forward proxy takes requests in absolute form only; it serves them from the same files.
            if not path.startswith("http://"):
                return self._plain(400, b"not a proxy request\n")
            server.proxied.append(path)
            path = "/" + path.split("/", 3)[3] if path.count("/") >= 3 else "/"
        server.requests.append((path, self.headers.get("Range"), self.headers.get("If-Range"), str(self.headers)))
        resource = server.files.get(path)
        if resource is None:
            return self._plain(404, b"not found\n")
        if resource.redirect:
            self.send_response(302)
            self.send_header("Location", resource.redirect)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if resource.status != 200:
            return self._plain(resource.status, b"refused\n")
        data = resource.content
        start, status = 0, 200
        wanted = self.headers.get("Range")
        if wanted and not resource.ignore_range and self._if_range_holds(resource):
            if wanted.startswith("bytes=") and wanted.endswith("-") and wanted[6:-1].isdigit():
                start = int(wanted[6:-1])
                if start >= len(data):
                    self.send_response(416)
                    self.send_header("Content-Range", f"bytes */{len(data)}")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                status = 206
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data) - start))
        if status == 206:
            first = start + 1 if resource.bad_range else start
            self.send_header("Content-Range", f"bytes {first}-{len(data) - 1}/{len(data)}")
        if resource.validator == "etag":
            self.send_header("ETag", resource.etag)
        if resource.validator in ("etag", "last-modified", "last-modified-now"):
            self.send_header("Last-Modified", resource.last_modified)
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        cut = next((c for c in resource.cuts if start < c < len(data)), None)
        if cut is not None:
            resource.cuts.remove(cut)
        stop = cut if cut is not None else len(data)
        try:
            for at in range(start, stop, PIECE if resource.delay else 1 << 20):
                piece = data[at:min(stop, at + (PIECE if resource.delay else 1 << 20))]
                self.wfile.write(piece)
                self.wfile.flush()
                server.count(path, len(piece))
                if resource.delay:
                    time.sleep(resource.delay)
        except OSError:
            self.close_connection = True
            return
        if cut is not None:
            # Cut mid-file, as a dropped connection: no more bytes, no orderly end of the response.
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _if_range_holds(self, resource):
        condition = self.headers.get("If-Range")
        if condition is None:
            return True
        if condition.startswith('"'):
            return resource.validator == "etag" and condition == resource.etag
        return resource.validator.startswith("last-modified") and condition == resource.last_modified

    def _plain(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def handle_error(self, request, client_address):
        # A client that hung up (a cancelled download) is no error of the server's.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError, ssl.SSLError)):
            super().handle_error(request, client_address)


class ReleaseServer:
    """Serves `files` (path -> Resource) on 127.0.0.1 until closed; with `tls` (an ssl.SSLContext)
    over HTTPS; with `proxy`, as a forward proxy."""

    def __init__(self, tls=None, proxy=False):
        self.files = {}
        self.proxy = proxy
        self.requests, self.proxied = [], []
        self._sent = {}
        self._lock = threading.Lock()
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.owner = self
        if tls:
            self._server.socket = tls.wrap_socket(self._server.socket, server_side=True)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.1},
                                        daemon=True)
        self._thread.start()

    def url(self, path, host="127.0.0.1", scheme=None):
        scheme = scheme or ("https" if isinstance(self._server.socket, ssl.SSLSocket) else "http")
        return f"{scheme}://{host}:{self.port}{path}"

    def count(self, path, size):
        with self._lock:
            self._sent[path] = self._sent.get(path, 0) + size

    def sent(self, path):
        """Body bytes sent for `path` so far."""
        with self._lock:
            return self._sent.get(path, 0)

    def reset(self):
        with self._lock:
            self._sent.clear()
        self.requests.clear()
        self.proxied.clear()

    def close(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=SOCKET_TIMEOUT)


def feed(version, url, content, **extra):
    """A feed's text for `content` served at `url`; `extra` adds or overrides keys (size=..., sha256=...)."""
    keys = {"version": version, "url": url, "size": str(len(content)),
            "sha256": hashlib.sha256(content).hexdigest()}
    keys.update({k.replace("_", "-"): v for k, v in extra.items()})
    return "".join(f"{k} {v}\n" for k, v in keys.items() if v is not None).encode()
