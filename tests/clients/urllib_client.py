#!/usr/bin/env python3
"""Python's urllib as a program: open URL (POST with --data), following
redirects as urllib does, trusting only --cafile for HTTPS. Prints the final
URL, status and body as JSON."""

import argparse
import json
import ssl
import sys
import urllib.request


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cafile", required=True)
    parser.add_argument("--data")
    parser.add_argument("--cookie", help="a Cookie header to send with every request")
    parser.add_argument("url")
    args = parser.parse_args()
    context = ssl.create_default_context(cafile=args.cafile)
    # No proxy handler: the environment must not send the request elsewhere.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                         urllib.request.HTTPSHandler(context=context))
    data = args.data.encode() if args.data is not None else None
    request = urllib.request.Request(args.url, data=data)
    if args.cookie is not None:
        request.add_header("Cookie", args.cookie)  # urllib carries it over a redirect
    with opener.open(request, timeout=30) as response:
        json.dump({"url": response.geturl(), "status": response.status,
                   "body": response.read().decode(errors="replace")}, sys.stdout)


if __name__ == "__main__":
    main()
