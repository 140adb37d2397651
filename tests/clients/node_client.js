'use strict';
// Node.js as a client of quillgate. Prints one JSON object.
//   node_client.js fetch URL [BODY]  fetch(), following redirects itself; POST when BODY is given
//   node_client.js http URL [BODY]   http.request to an http:// URL, given as host, port and
//                                    path so that the path goes out as written, then
//                                    https.request to the Location it answers with, by hand; an
//                                    https:// URL is requested directly
// HTTPS trusts the certificate named by NODE_EXTRA_CA_CERTS; CLIENT_COOKIE, when set, is sent as a
// Cookie header with every request.
const http = require('http');
const https = require('https');

const LIMIT_MS = 30000;

const COOKIE = process.env.CLIENT_COOKIE;

// The headers as a caller gives them. The http module writes them before the Host it adds itself,
// so a large cookie pushes Host past the 2047 bytes the daemon reads; fetch writes Host first.
function requestHeaders(body) {
    const headers = {};
    if (COOKIE !== undefined) {
        headers.Cookie = COOKIE;
    }
    if (body !== undefined) {
        headers['Content-Type'] = 'application/x-www-form-urlencoded';
        headers['Content-Length'] = Buffer.byteLength(body);
    }
    return headers;
}

// One request to `target`, a URL or the host, port and path, on a socket of its own (no keep-alive
// agent), read to its end; resolves once the socket has closed, with how it closed.
function exchange(lib, target, body) {
    return new Promise((resolve, reject) => {
        const options = {
            method: body === undefined ? 'GET' : 'POST',
            headers: requestHeaders(body),
            agent: false,
            timeout: LIMIT_MS,
        };
        const onResponse = (res) => {
            const chunks = [];
            const socket = res.socket;
            let socketError = null;
            socket.on('error', (e) => { socketError = e.code || String(e); });
            res.on('data', (c) => chunks.push(c));
            res.on('error', reject);
            res.on('end', () => {
                const result = {
                    httpVersion: res.httpVersion,
                    status: res.statusCode,
                    statusMessage: res.statusMessage,
                    rawHeaders: res.rawHeaders,
                    location: res.headers.location,
                    body: Buffer.concat(chunks).toString(),
                };
                const done = (hadError) => resolve({...result, socketError,
                                                    closedWithError: hadError});
                if (socket.destroyed) {
                    done(Boolean(socket.errored));
                } else {
                    socket.once('close', done);
                }
            });
        };
        const req = typeof target === 'string' ? lib.request(target, options, onResponse)
                                               : lib.request({...target, ...options}, onResponse);
        const named = typeof target === 'string' ? target : JSON.stringify(target);
        req.on('timeout', () => req.destroy(new Error(`no answer from ${named} in ${LIMIT_MS} ms`)));
        req.on('error', reject);
        req.end(body);
    });
}

async function viaFetch(url, body) {
    if (typeof fetch !== 'function') {
        console.error(`this Node.js (${process.version}) has no fetch`);
        process.exit(77);
    }
    const res = await fetch(url, {
        method: body === undefined ? 'GET' : 'POST',
        headers: requestHeaders(body),
        body,
        redirect: 'follow',
        signal: AbortSignal.timeout(LIMIT_MS),
    });
    return {url: res.url, status: res.status, redirected: res.redirected, body: await res.text()};
}

// An http:// URL as http.request's options. Given whole, a URL would first go through the WHATWG
// parser, which escapes a DEL among others; given as a path, it is sent byte for byte.
function requestOptions(url) {
    const parts = /^http:\/\/([^/?#:]+)(?::(\d+))?(.*)$/s.exec(url);
    if (!parts) {
        throw new Error(`not an http:// URL with a host name: ${url}`);
    }
    return {host: parts[1], port: parts[2] ? Number(parts[2]) : 80, path: parts[3] || '/'};
}

async function viaHttp(url, body) {
    if (url.startsWith('https:')) {
        const final = await exchange(https, url);
        return {url, status: final.status, body: final.body};
    }
    const first = await exchange(http, requestOptions(url), body);
    if (first.status !== 301 || !first.location) {
        return {first, url: null, status: null, body: ''};
    }
    // A 301 is followed with a GET, whatever the first request was.
    const final = await exchange(https, first.location);
    return {first, url: first.location, status: final.status, body: final.body};
}

const [mode, url, body] = process.argv.slice(2);
const run = {fetch: viaFetch, http: viaHttp}[mode];
if (!run || !url) {
    console.error('usage: node_client.js fetch|http URL [BODY]');
    process.exit(2);
}
run(url, body).then(
    (result) => process.stdout.write(JSON.stringify(result)),
    (e) => {
        console.error(e && e.cause ? `${e.stack}\ncause: ${e.cause.stack || e.cause}` : e);
        process.exit(1);
    });
