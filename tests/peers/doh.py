"""A DNS-over-HTTPS JSON resolver in front of a real name server, for the domain health tests.

GET /dns-query?name=NAME&type=TYPE with accept: application/dns-json asks the name server at
127.0.0.1:NS_PORT (with dnspython), follows CNAMEs as a recursive resolver would, and answers in
the shape the public resolvers use: Status (the DNS rcode), the flags, Question, and Answer with
each record's data in presentation form (TXT as its quoted strings, escapes and all). Plain HTTP
on 127.0.0.1:PORT. Each request is appended to LOG at once as one JSON line {name, type, status}.
Usage: doh.py PORT NS_PORT LOG
"""

import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import dns.exception
import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdatatype

PORT, NS_PORT, LOG = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
# Longer chains than this end as SERVFAIL, as resolvers do with loops.
MAX_CNAMES = 8


def ask(name, rdtype):
    query = dns.message.make_query(name, rdtype)
    response, _ = dns.query.udp_with_fallback(query, '127.0.0.1', timeout=3, port=NS_PORT)
    return response


def resolve(qname, rdtype):
    """The rcode and the answer records (CNAMEs first) for qname, CNAMEs followed."""
    records = []
    current = qname
    for _ in range(MAX_CNAMES):
        response = ask(current, rdtype)
        rcode = response.rcode()
        if rcode != dns.rcode.NOERROR:
            return rcode, records
        step = current
        target = None
        for rrset in response.answer:
            if rrset.name == step and rrset.rdtype == dns.rdatatype.CNAME and rdtype != dns.rdatatype.CNAME:
                records.append(rrset)
                step = rrset[0].target
                target = step
        found = [r for r in response.answer if r.name == step and r.rdtype == rdtype]
        records.extend(found)
        if found or target is None:
            return rcode, records
        current = target
    return dns.rcode.SERVFAIL, records


def bare(name):
    return name.to_text(omit_final_dot=True)


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send_json(self, status, body, content_type='application/dns-json'):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header('Content-Type', content_type)
        self.send_header('Content-Length', str(len(data)))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        name = query.get('name', [''])[0]
        rdtype_text = query.get('type', ['A'])[0]
        status, body = self.answer(url.path, name, rdtype_text)
        with open(LOG, 'a') as log:
            log.write(json.dumps({'name': name, 'type': rdtype_text, 'status': status}) + '\n')
        self.send_json(status, body, 'application/dns-json' if status == 200 else 'application/json')

    def answer(self, path, name, rdtype_text):
        if path != '/dns-query':
            return 404, {'error': 'Not found'}
        # Without the JSON media type the public resolvers take the request for DNS wire format.
        if self.headers.get('accept', '') != 'application/dns-json':
            return 400, {'error': 'Expected accept: application/dns-json'}
        try:
            qname = dns.name.from_text(name)
            rdtype = dns.rdatatype.from_text(rdtype_text)
        except (dns.exception.DNSException, ValueError):
            return 400, {'error': 'Invalid name or type'}
        try:
            rcode, records = resolve(qname, rdtype)
        except dns.exception.DNSException:
            rcode, records = dns.rcode.SERVFAIL, []
        body = {
            'Status': int(rcode),
            'TC': False,
            'RD': True,
            'RA': True,
            'AD': False,
            'CD': False,
            'Question': [{'name': bare(qname), 'type': int(rdtype)}],
        }
        if records:
            body['Answer'] = [
                {'name': bare(rrset.name), 'type': int(rrset.rdtype), 'TTL': rrset.ttl, 'data': rdata.to_text()}
                for rrset in records
                for rdata in rrset
            ]
        return 200, body


ThreadingHTTPServer(('127.0.0.1', PORT), Handler).serve_forever()
