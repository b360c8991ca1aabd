#!/usr/bin/env python3
"""The download tests' servers, on 127.0.0.1 only, as a CTest fixture.

  servers.py start <state_dir>   starts both servers, writes <state_dir>/servers.txt
  servers.py stop <state_dir>    stops what start started

Two servers share the file root <state_dir>/root:
- Debian's nginx (plain http, https and https with HTTP/2, a test CA made here by openssl),
  the real path: ranges, ETag, If-Range, TLS, and redirects of its own config.
- a fault-injecting server (this file, "fault" mode), for what nginx will not
  do on request. The first path element names the fault, the rest is the file:
  /<fault>/<path>. Each fault acts on the numbered request for one path.
  "trickle" answers a body that never ends, slowly but never stalling.
  The range faults (ranges, rangecut, range200, norangesupport, range416,
  rangewrong, rangelong, rangeshort, multipart) answer "Range: bytes=a-b".
  It also answers as a forward proxy (an absolute URL on the request line),
  serving the URL's path from here; /viaproxy/<path> answers only that way.

Caches stand in front of nginx's plain http, as a CDN's would, each one
that is installed, with its packaged cache settings (only where it listens
and keeps its state is set here, under <state_dir>):
- Debian's varnishd: 120 s for an answer that says nothing of its
  lifetime, a request's no-cache ignored;
- Debian's squid, as an accelerator: a lifetime guessed from
  Last-Modified, a request's no-cache honoured, ranges passed on;
- Debian's traffic_server, as a reverse proxy: caches only answers that
  give their lifetime (Expires or max-age), a request's no-cache ignored.

All exit on their own after a bounded time, so a test run that dies never
leaves them behind for long.
"""
import email.utils
import gzip
import http.server
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

LIFETIME_SECONDS = 600
# Where Debian puts the caches, whether or not the PATH a test runs with has it.
SBIN_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/usr/bin"])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FaultHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    counts = {}
    lock = threading.Lock()
    root = "."

    def log_message(self, *args):
        pass

    def number(self):
        with self.lock:
            n = self.counts.get(self.path, 0) + 1
            self.counts[self.path] = n
            return n

    def send_plain(self, status, headers=(), body=b""):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def file_bytes(self, rel, version=""):
        path = os.path.join(self.root, rel + version)
        with open(path, "rb") as f:
            return f.read()

    def asked_range(self, size):
        """(first, last) of a one-range request ("bytes=a-" or "bytes=a-b"), or None."""
        m = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range") or "")
        if not m or int(m.group(1)) >= size:
            return None
        last = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
        return (int(m.group(1)), last) if last >= int(m.group(1)) else None

    def send_file(self, data, etag, honour_range=True, cut=None, stall=0.0, extra=b"",
                  declare_length=True, accept_ranges=True, shift=0, length_factor=1.0):
        """200 or 206 for data; cut: stop at that file offset. A range answer
        can be shifted (another range than asked), or declare a shorter
        Content-Length (length_factor)."""
        start, end = 0, len(data)
        if_range = self.headers.get("If-Range")
        partial = False
        asked = self.asked_range(len(data)) if honour_range else None
        if asked and (if_range is None or if_range == etag):
            start, end = asked[0] + shift, asked[1] + 1 + shift
            partial = True
        body = data[start:end] + extra
        self.send_response(206 if partial else 200)
        self.send_header("ETag", etag)
        if accept_ranges:
            self.send_header("Accept-Ranges", "bytes")
        if partial:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end - 1, len(data)))
        if declare_length:
            self.send_header("Content-Length", str(int((end - start) * length_factor)))
        self.send_header("Connection", "close")
        self.end_headers()
        if cut is not None:
            body = body[:max(0, cut - start)]
        if stall:
            half = len(body) // 2
            self.wfile.write(body[:half])
            self.wfile.flush()
            time.sleep(stall)
            return
        self.wfile.write(body)

    def do_GET(self):
        # Asked as a forward proxy (an absolute URL on the request line): the
        # path is served from here, whatever host the URL names.
        proxied = self.path.startswith("http://")
        if proxied:
            rest = self.path[len("http://"):]
            self.path = "/" + (rest.split("/", 1)[1] if "/" in rest else "")
        n = self.number()
        # A query names no file, as for a static server (a cache buster).
        parts = self.path.split("?", 1)[0].lstrip("/").split("/", 1)
        fault, rel = parts[0], parts[1] if len(parts) > 1 else ""
        try:
            if fault == "viaproxy":  # only through the proxy
                if not proxied:
                    return self.send_plain(403, body=b"ask through the proxy")
                return self.send_file(self.file_bytes(rel), '"v2"')
            if fault == "plain":
                return self.send_file(self.file_bytes(rel), '"v2"')
            if fault == "cut":  # cut at a third, then at two thirds, then whole
                data = self.file_bytes(rel)
                cut = {1: len(data) // 3, 2: 2 * len(data) // 3}.get(n)
                return self.send_file(data, '"v2"', cut=cut)
            if fault == "503":
                if n == 1:
                    return self.send_plain(503, body=b"busy")
                return self.send_file(self.file_bytes(rel), '"v2"')
            if fault == "429":
                if n == 1:
                    return self.send_plain(429, [("Retry-After", "1")], b"slow down")
                return self.send_file(self.file_bytes(rel), '"v2"')
            if fault == "stall":  # half a body, then silence
                return self.send_file(self.file_bytes(rel), '"v2"', stall=4.0 if n == 1 else 0)
            if fault == "long":  # no Content-Length; more bytes than the file
                return self.send_file(self.file_bytes(rel), '"v2"', extra=b"x" * 4096,
                                      declare_length=False)
            if fault == "changed":  # the old file cut at half, then the new one
                if n == 1:
                    old = self.file_bytes(rel, ".old")
                    return self.send_file(old, '"v1"', cut=len(old) // 2)
                return self.send_file(self.file_bytes(rel), '"v2"')
            if fault == "norange":  # cut at half, then whole answers to ranges
                data = self.file_bytes(rel)
                return self.send_file(data, '"v2"', honour_range=False,
                                      cut=len(data) // 2 if n == 1 else None)
            if fault == "416":  # cut at half, then 416 to the resume, then whole
                data = self.file_bytes(rel)
                if n == 2:
                    return self.send_plain(416, [("Content-Range", "bytes */%d" % len(data))])
                return self.send_file(data, '"v2"', cut=len(data) // 2 if n == 1 else None)
            if fault == "badrange":  # cut at half, then a 206 from the wrong offset
                data = self.file_bytes(rel)
                if n == 2:
                    self.send_response(206)
                    self.send_header("ETag", '"v2"')
                    self.send_header("Content-Range", "bytes 0-%d/%d" % (len(data) - 1, len(data)))
                    self.send_header("Content-Length", str(len(data)))
                    self.send_header("Connection", "close")
                    self.end_headers()
                    return self.wfile.write(data)
                return self.send_file(data, '"v2"', cut=len(data) // 2 if n == 1 else None)
            if fault == "always503":
                return self.send_plain(503, body=b"down")
            if fault == "loop":
                return self.send_plain(302, [("Location", self.path)])
            if fault == "redirect":
                return self.send_plain(302, [("Location", "/plain/" + rel)])
            if fault == "moved":  # a pointer to where the manifest is; nothing else here
                if rel.endswith(".json") or rel.endswith(".minisig"):
                    return self.send_plain(302, [("Location", "/plain/" + rel)])
                return self.send_plain(404, body=b"only the manifest moved")
            if fault == "tohttps":  # rel is "<port>/<path>": to nginx's https
                port, rest = rel.split("/", 1)
                return self.send_plain(302, [("Location", "https://127.0.0.1:%s/%s" % (port, rest))])
            if fault == "ranges":  # one range per request, never several
                if "," in (self.headers.get("Range") or ""):
                    return self.send_plain(400, body=b"one range per request")
                return self.send_file(self.file_bytes(rel), '"v2"')
            if fault == "rangecut":  # every path's first answer cut at half its range
                data = self.file_bytes(rel)
                asked = self.asked_range(len(data)) or (0, len(data) - 1)
                cut = asked[0] + (asked[1] + 1 - asked[0]) // 2 if n == 1 else None
                return self.send_file(data, '"v2"', cut=cut)
            if fault == "range200":  # claims ranges, answers with the whole file
                return self.send_file(self.file_bytes(rel), '"v2"', honour_range=False)
            if fault == "norangesupport":  # a server that knows nothing of ranges
                return self.send_file(self.file_bytes(rel), '"v2"', honour_range=False,
                                      accept_ranges=False)
            if fault == "range416":
                data = self.file_bytes(rel)
                return self.send_plain(416, [("Content-Range", "bytes */%d" % len(data))])
            if fault == "rangewrong":  # the range one byte further on than asked
                return self.send_file(self.file_bytes(rel), '"v2"', shift=1)
            if fault == "rangelong":  # the range asked, then more bytes, no length
                return self.send_file(self.file_bytes(rel), '"v2"', extra=b"x" * 100,
                                      declare_length=False)
            if fault == "rangeshort":  # the range asked, declaring half its length
                return self.send_file(self.file_bytes(rel), '"v2"', length_factor=0.5)
            if fault == "multipart":  # the range asked, as a multipart body
                data = self.file_bytes(rel)
                first, last = self.asked_range(len(data)) or (0, len(data) - 1)
                body = (b"--SEP\r\nContent-Type: application/octet-stream\r\n"
                        b"Content-Range: bytes %d-%d/%d\r\n\r\n" % (first, last, len(data))
                        + data[first:last + 1] + b"\r\n--SEP--\r\n")
                return self.send_plain(206, [("Content-Type", "multipart/byteranges; boundary=SEP")], body)
            if fault == "gzip":  # compressed for a client that asks, else refused
                if "gzip" not in (self.headers.get("Accept-Encoding") or ""):
                    return self.send_plain(406, body=b"ask for gzip")
                return self.send_plain(200, [("Content-Encoding", "gzip")],
                                       gzip.compress(self.file_bytes(rel), mtime=0))
            if fault == "gzipbomb":  # 16 KiB that inflate past 64 MiB, the manifest's bound
                return self.send_plain(200, [("Content-Encoding", "gzip")],
                                       gzip.compress(bytes((64 << 20) + 4096), compresslevel=9, mtime=0))
            if fault == "badgzip":  # claims gzip, is not
                return self.send_plain(200, [("Content-Encoding", "gzip")], b"not gzip at all")
            if fault == "trickle":  # a 200 whose body never ends: a byte every 50 ms
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                # Until the client gives up; the server's lifetime bounds it.
                while True:
                    self.wfile.write(b" ")
                    self.wfile.flush()
                    time.sleep(0.05)
            if fault == "novalidators":  # neither ETag nor Last-Modified, ever
                data = self.file_bytes(rel)
                return self.send_plain(200, [("Accept-Ranges", "none")], data)
            if fault == "304":  # "not modified" to every request, whatever it names
                return self.send_plain(304)
            if fault == "range503":  # every range fails as a cache's backend fetch; whole GETs work
                if self.headers.get("Range"):
                    return self.send_plain(503, body=b"Backend fetch failed")
                return self.send_file(self.file_bytes(rel), '"v2"')
            if fault == "404":
                return self.send_plain(404, body=b"not here")
            if fault == "403":
                return self.send_plain(403, body=b"forbidden")
        except FileNotFoundError:
            return self.send_plain(404, body=b"no such file")
        except (BrokenPipeError, ConnectionResetError):
            return
        return self.send_plain(400, body=b"unknown fault")


def serve_faults(root, port_file):
    FaultHandler.root = root
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FaultHandler)
    server.daemon_threads = True
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    threading.Timer(LIFETIME_SECONDS, lambda: os._exit(0)).start()
    server.serve_forever()


NGINX_CONF = """
user root;
daemon off;
worker_processes 1;
pid {state}/nginx.pid;
error_log {state}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  log_format ranges '"$request" $status $body_bytes_sent range="$http_range" sent=$bytes_sent';
  access_log {state}/nginx-access.log ranges;
  client_body_temp_path {state}/tmp-body;
  proxy_temp_path {state}/tmp-proxy;
  fastcgi_temp_path {state}/tmp-fastcgi;
  uwsgi_temp_path {state}/tmp-uwsgi;
  scgi_temp_path {state}/tmp-scgi;
  default_type application/octet-stream;
  types {{ application/json json; }}
  sendfile on;
  # As a CDN does for JSON: compressed for a client that asks (never the
  # bundles, which ranges address by offset).
  gzip on;
  gzip_types application/json;
  gzip_min_length 1024;
  server {{
    listen 127.0.0.1:{http_port};
    root {root};
    location = /manifest.json {{ add_header Cache-Control "no-cache"; }}
    # Bundles never change once uploaded, and say so, so that a cache in
    # front keeps them; the documents say nothing, as a plain server's do.
    location ~ \.zip$ {{ add_header Cache-Control "public, max-age=31536000, immutable"; }}
  }}
  server {{
    listen 127.0.0.1:{https_port} ssl;
    ssl_certificate {state}/server.pem;
    ssl_certificate_key {state}/server.key;
    root {root};
    location /to-http/ {{ return 302 http://127.0.0.1:{http_port}/; }}
    # A file's ".gz" beside it, served to a client that asks for gzip.
    location /gzip-static/ {{ alias {root}/; gzip_static on; }}
    location = /manifest.json {{ add_header Cache-Control "no-cache"; }}
  }}
  server {{
    listen 127.0.0.1:{h2_port} ssl http2;
    ssl_certificate {state}/server.pem;
    ssl_certificate_key {state}/server.key;
    root {root};
  }}
}}
"""


# Squid as an accelerator for the origin; the cache settings are the
# package's (its refresh_pattern lines, a memory cache, ranges passed on).
SQUID_CONF = """
http_port 127.0.0.1:{port} accel defaultsite=127.0.0.1:{origin_port} no-vhost
cache_peer 127.0.0.1 parent {origin_port} 0 no-query no-digest originserver name=origin
cache_peer_access origin allow all
http_access allow localhost
http_access deny all
refresh_pattern ^ftp:		1440	20%	10080
refresh_pattern ^gopher:	1440	0%	1440
refresh_pattern -i (/cgi-bin/|\\?) 0	0%	0
refresh_pattern .		0	20%	4320
visible_hostname localhost
pid_filename {dir}/squid.pid
cache_log {dir}/cache.log
access_log stdio:{dir}/access.log
coredump_dir {dir}
netdb_filename none
pinger_enable off
icp_port 0
htcp_port 0
snmp_port 0
shutdown_lifetime 0 seconds
"""


def reachable_by_anyone(path):
    """Whether every folder down to `path` lets other users through."""
    path = os.path.abspath(path)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def start_squid(state, port, origin_port):
    """Squid in the foreground, its files in <state>/squid; it drops root
    for the package's user, which must be able to write them. Under a
    folder that user cannot pass (a build under /root), <state>/squid is a
    link to a folder of its own in /tmp, which stop removes."""
    folder = os.path.join(state, "squid")
    shutil.rmtree(folder, ignore_errors=True)  # stop removed a link
    if reachable_by_anyone(state):
        os.makedirs(folder)
    else:
        os.symlink(tempfile.mkdtemp(prefix="kovrel-squid-"), folder)
    shutil.chown(folder, "proxy", "proxy")
    conf = os.path.join(os.path.realpath(folder), "squid.conf")
    with open(conf, "w") as f:
        f.write(SQUID_CONF.format(port=port, origin_port=origin_port, dir=os.path.realpath(folder)))
    with open(os.path.join(folder, "squid.out"), "w") as out:
        squid = subprocess.Popen(
            ["timeout", str(LIFETIME_SECONDS), shutil.which("squid", path=SBIN_PATH), "-N", "-f", conf],
            stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True)
    with open(os.path.join(state, "squid.group"), "w") as f:
        f.write(str(squid.pid))


def start_trafficserver(state, port, origin_port):
    """traffic_server alone (no manager), on the package's configuration
    files copied to <state>/trafficserver/etc; only where it listens, runs
    as, writes and keeps its cache, and what it maps, are changed."""
    folder = os.path.join(state, "trafficserver")
    etc = os.path.join(folder, "etc")
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree("/etc/trafficserver", etc)
    for sub in ("run", "log", "cache"):
        os.makedirs(os.path.join(folder, sub))
    overrides = {
        "proxy.config.http.server_ports": "STRING %d:ip-in=127.0.0.1" % port,
        "proxy.local.incoming_ip_to_bind": "STRING 127.0.0.1",
        "proxy.config.admin.user_id": "STRING #-1",
        "proxy.config.local_state_dir": "STRING " + os.path.join(folder, "run"),
        "proxy.config.log.logfile_dir": "STRING " + os.path.join(folder, "log"),
    }
    lines = []
    with open(os.path.join(etc, "records.config")) as f:
        for line in f:
            words = line.split()
            if len(words) >= 2 and words[0] == "CONFIG" and words[1] in overrides:
                continue
            lines.append(line)
    lines += ["CONFIG %s %s\n" % item for item in overrides.items()]
    with open(os.path.join(etc, "records.config"), "w") as f:
        f.writelines(lines)
    with open(os.path.join(etc, "storage.config"), "w") as f:
        f.write("%s 256M\n" % os.path.join(folder, "cache"))  # the package's size; a sparse file
    with open(os.path.join(etc, "remap.config"), "w") as f:
        f.write("map http://127.0.0.1:%d/ http://127.0.0.1:%d/\n" % (port, origin_port))
    with open(os.path.join(folder, "runroot.yaml"), "w") as f:
        f.write("prefix: /usr\nexec_prefix: /usr\nbindir: /usr/bin\nsbindir: /usr/sbin\n"
                "sysconfdir: %s\ndatadir: %s\nlibdir: /usr/lib/trafficserver\n"
                "libexecdir: /usr/lib/trafficserver/modules\nlocalstatedir: %s\n"
                "runtimedir: %s\nlogdir: %s\ncachedir: %s\n"
                % (etc, os.path.join(folder, "cache"), folder, os.path.join(folder, "run"),
                   os.path.join(folder, "log"), os.path.join(folder, "cache")))
    with open(os.path.join(folder, "traffic_server.out"), "w") as out:
        ts = subprocess.Popen(
            ["timeout", str(LIFETIME_SECONDS), shutil.which("traffic_server", path=SBIN_PATH),
             "--run-root=" + os.path.join(folder, "runroot.yaml")],
            stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True)
    with open(os.path.join(state, "trafficserver.group"), "w") as f:
        f.write(str(ts.pid))


def make_test_ca(state):
    def run(*args):
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-subj", "/CN=Kovrel test CA", "-keyout", state + "/ca.key", "-out", state + "/ca.pem",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", state + "/server.key", "-out", state + "/server.csr")
    with open(state + "/server.ext", "w") as f:
        # Windows' TLS in libcurl matches the host by DNS names only, so the
        # address is also given as one.
        f.write("subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", state + "/server.csr", "-CA", state + "/ca.pem",
        "-CAkey", state + "/ca.key", "-CAcreateserial", "-days", "2", "-out", state + "/server.pem",
        "-extfile", state + "/server.ext")
    # A CA the server's certificate does not come from, for the refusal row.
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-subj", "/CN=Other CA", "-keyout", state + "/other-ca.key", "-out", state + "/other-ca.pem")


def wait_for_port(port, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def start(state):
    state = os.path.abspath(state)
    stop(state)
    root = os.path.join(state, "root")
    os.makedirs(root, exist_ok=True)
    make_test_ca(state)

    fault_port_file = os.path.join(state, "fault.port")
    if os.path.exists(fault_port_file):
        os.remove(fault_port_file)
    # No inherited output: CTest waits for every holder of its pipes to end.
    with open(os.path.join(state, "fault.log"), "w") as fault_log:
        fault = subprocess.Popen([sys.executable, os.path.abspath(__file__), "fault", root, fault_port_file],
                                 stdin=subprocess.DEVNULL, stdout=fault_log, stderr=fault_log,
                                 start_new_session=True)
    with open(os.path.join(state, "fault.pid"), "w") as f:
        f.write(str(fault.pid))

    http_port, https_port, h2_port = free_port(), free_port(), free_port()
    with open(os.path.join(state, "nginx.conf"), "w") as f:
        f.write(NGINX_CONF.format(state=state, root=root, http_port=http_port, https_port=https_port,
                                  h2_port=h2_port))
    # timeout bounds nginx's life like the fault server's own timer.
    nginx = subprocess.Popen(["timeout", str(LIFETIME_SECONDS), "nginx", "-c", state + "/nginx.conf",
                              "-p", state], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    with open(os.path.join(state, "nginx.group"), "w") as f:
        f.write(str(nginx.pid))

    varnish_port = 0
    if shutil.which("varnishd"):
        varnish_port = free_port()
        with open(os.path.join(state, "varnish.log"), "w") as varnish_log:
            varnish = subprocess.Popen(
                ["timeout", str(LIFETIME_SECONDS), "varnishd", "-F", "-a", "127.0.0.1:%d" % varnish_port,
                 "-b", "127.0.0.1:%d" % http_port, "-n", os.path.join(state, "varnish"),
                 "-s", "malloc,64m", "-p", "default_ttl=120"],
                stdin=subprocess.DEVNULL, stdout=varnish_log, stderr=varnish_log, start_new_session=True)
        with open(os.path.join(state, "varnish.group"), "w") as f:
            f.write(str(varnish.pid))

    squid_port = trafficserver_port = 0
    if shutil.which("squid", path=SBIN_PATH):
        squid_port = free_port()
        start_squid(state, squid_port, http_port)
    if shutil.which("traffic_server", path=SBIN_PATH):
        trafficserver_port = free_port()
        start_trafficserver(state, trafficserver_port, http_port)
    caches = [p for p in (varnish_port, squid_port, trafficserver_port) if p]

    deadline = time.time() + 10
    while not os.path.exists(fault_port_file) and time.time() < deadline:
        time.sleep(0.05)
    if not os.path.exists(fault_port_file):
        sys.exit("the fault server did not start")
    with open(fault_port_file) as f:
        fault_port = int(f.read())
    for port in [fault_port, http_port, https_port, h2_port] + caches:
        if not wait_for_port(port, 30):
            sys.exit("a server did not start on port %d (see %s)" % (port, state))
    with open(os.path.join(state, "servers.txt"), "w") as f:
        f.write("fault_port %d\nhttp_port %d\nhttps_port %d\nh2_port %d\n"
                % (fault_port, http_port, https_port, h2_port))
        for name, port in (("varnish", varnish_port), ("squid", squid_port),
                           ("trafficserver", trafficserver_port)):
            if port:
                f.write("%s_port %d\n" % (name, port))


def group_running(group):
    """Whether a process of the group still runs; one that has ended but is
    not reaped yet (init here reaps late) counts as ended."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            return True
    return False


def kill_group_from(path):
    """SIGTERM to the group whose leader's pid is in `path`; the group, or
    None when there is none."""
    try:
        with open(path) as f:
            pid = int(f.read())
    except (OSError, ValueError):
        return None
    os.remove(path)
    try:
        os.killpg(pid, signal.SIGTERM)  # each server leads its own group (start_new_session)
    except ProcessLookupError:
        return None
    return pid


def stop(state):
    groups = [kill_group_from(os.path.join(state, name))
              for name in ("fault.pid", "nginx.group", "varnish.group", "squid.group", "trafficserver.group")]
    # Squid and Traffic Server take a moment to end and hold a pid or lock
    # file until then, which a start in the same folder would take for a
    # running instance.
    groups = [g for g in groups if g]
    deadline = time.time() + 10
    while groups and time.time() < deadline:
        groups = [g for g in groups if group_running(g)]
        time.sleep(0.05)
    for g in groups:
        try:
            os.killpg(g, signal.SIGKILL)
        except ProcessLookupError:
            pass
    squid = os.path.join(state, "squid")
    if os.path.islink(squid):
        shutil.rmtree(os.path.realpath(squid), ignore_errors=True)
        os.remove(squid)
    try:
        os.remove(os.path.join(state, "servers.txt"))
    except FileNotFoundError:
        pass


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "fault":
        serve_faults(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "start":
        os.makedirs(sys.argv[2], exist_ok=True)
        start(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "stop":
        stop(os.path.abspath(sys.argv[2]))
    else:
        sys.exit(__doc__)
