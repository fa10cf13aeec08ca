// A bare page that shows the terminal's output as text, used until the
// xterm.js page is bundled.
#include "page.hpp"

namespace pelicorn::page {

// Defines the same function as page.cpp, so a program can link only one of the two.
const asset &index_html() {
    // The script puts a type byte before each message it sends. A 6-byte output message (type 0)
    // carries 5 bytes of text, so the reply is 2, 0, 0, 0, 5: type 2, then the count in big-endian
    // order. The ETag is fixed by hand, so change it whenever the HTML changes, or caches may keep
    // the old page.
    static const asset page{
        "text/html; charset=utf-8",
        R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>pelicorn</title></head>
<body><pre id="out" tabindex="0" style="white-space:pre-wrap;outline:none"></pre><script>
const out = document.getElementById("out");
const url = new URL("ws", location.href);
url.protocol = url.protocol.replace("http", "ws");
const ws = new WebSocket(url);
ws.binaryType = "arraybuffer";
const decoder = new TextDecoder();
const send = (type, bytes) => ws.send(new Uint8Array([type, ...bytes]));
ws.onmessage = (event) => {
  const data = new Uint8Array(event.data);
  if (data[0] === 0) {
    out.textContent += decoder.decode(data.subarray(1), {stream: true});
    const ack = new DataView(new ArrayBuffer(4));
    ack.setUint32(0, data.length - 1);
    send(2, new Uint8Array(ack.buffer));
  }
};
out.addEventListener("keydown", (event) => {
  const key = event.key === "Enter" ? "\r" : event.key.length === 1 ? event.key : "";
  if (key) { send(0, new TextEncoder().encode(key)); event.preventDefault(); }
});
out.focus();
</script></body></html>
)html",
        "",
        "\"provisional-1\"",
    };
    return page;
}

} // namespace pelicorn::page
