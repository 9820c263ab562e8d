// Serves a built page on the loopback with the application's content security policy,
// and remembers every request so that a flow can tell what the page fetched. Requests for
// the host asset.localhost (which the browser is told to resolve here) get the audio files a
// flow put into `media`, by their absolute path, with byte ranges as the shell serves them; a
// path the flow did not name gets an hour of tone, and one it set to null is not found.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { wav } from "./wav.mjs";

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
};

// The policy the shell sends with the page; the ipc: and asset: schemes are the shell's.
export const policy = [
  "default-src 'self'",
  "connect-src ipc: http://ipc.localhost asset: http://asset.localhost",
  "media-src blob:",
  "img-src 'self' data:",
  "style-src 'self' 'unsafe-inline'",
  "object-src 'none'",
  "base-uri 'none'",
].join("; ");

// The page reads them across origins, as it reads the shell's asset scheme.
const cors = { "access-control-allow-origin": "*", "access-control-expose-headers": "content-range" };

function sendMedia(req, res, body) {
  if (req.method === "OPTIONS") return res.writeHead(204, { ...cors, "access-control-allow-headers": "range" }).end();
  if (!body) return res.writeHead(404, cors).end();
  const headers = { "content-type": "audio/wav", "accept-ranges": "bytes", ...cors };
  const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? "");
  if (!range) return res.writeHead(200, { ...headers, "content-length": body.length }).end(body);
  const from = range[1] === "" ? body.length - Number(range[2]) : Number(range[1]);
  const to = range[1] === "" || range[2] === "" ? body.length - 1 : Math.min(Number(range[2]), body.length - 1);
  if (from > to || from >= body.length) return res.writeHead(416, { "content-range": `bytes */${body.length}` }).end();
  res.writeHead(206, { ...headers, "content-length": to - from + 1, "content-range": `bytes ${from}-${to}/${body.length}` });
  res.end(body.subarray(from, to + 1));
}

// Long enough for any item of the flows, and light: 8-bit samples at 3 kHz, the least
// the browser plays.
const tone = wav(3600, { rate: 3000, bits: 8 });

export async function serve(root) {
  const requests = [];
  const media = new Map();
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, "http://localhost").pathname;
    if (req.headers.host === "asset.localhost") {
      const file = decodeURIComponent(path.slice(1));
      return sendMedia(req, res, media.has(file) ? media.get(file) : tone);
    }
    requests.push(path);
    const file = normalize(join(root, path === "/" ? "index.html" : decodeURIComponent(path)));
    if (!file.startsWith(root)) return res.writeHead(403).end();
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        "content-type": types[extname(file)] ?? "application/octet-stream",
        "content-security-policy": policy,
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, port, requests, media, close: () => server.close() };
}
