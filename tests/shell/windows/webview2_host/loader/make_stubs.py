"""Writes, from the WebView2 SDK's header, a class for each named interface
that answers every method (its own and those it inherits, IUnknown's aside)
with E_NOTIMPL. The test loader's objects derive from these and override what
they implement, so a method they leave alone is refused, never undefined.

    make_stubs.py WebView2.h OUTPUT.h Interface...
"""

import re
import sys

INTERFACE = re.compile(
    r'MIDL_INTERFACE\("[^"]+"\)\s*(\w+)\s*:\s*public\s+(\w+)\s*\{\s*public:(.*?)\n\s*\};',
    re.S)
METHOD = re.compile(r'virtual\s*(?:/\*[^*]*\*/\s*)?(\w+)\s+STDMETHODCALLTYPE\s+(\w+)\((.*?)\)\s*=\s*0;',
                    re.S)
COMMENT = re.compile(r'/\*.*?\*/', re.S)


def read_interfaces(header):
    found = {}
    for name, base, body in INTERFACE.findall(header):
        methods = []
        for result, method, params in METHOD.findall(body):
            params = ' '.join(COMMENT.sub('', params).split())
            methods.append((result, method, params))
        found[name] = (base, methods)
    return found


def chain(interfaces, name):
    methods = []
    while name in interfaces:
        base, own = interfaces[name]
        methods = own + methods
        name = base
    if name != 'IUnknown':
        sys.exit(f'make_stubs: {name} is not in the header')
    return methods


def main():
    header_path, output_path, *names = sys.argv[1:]
    with open(header_path, encoding='utf-8', errors='replace') as f:
        interfaces = read_interfaces(f.read())
    lines = ['// Written by make_stubs.py from the WebView2 SDK\'s header.', '#pragma once',
             '#include <WebView2.h>', '#pragma GCC diagnostic push',
             '#pragma GCC diagnostic ignored "-Wunused-parameter"', '']
    for name in names:
        if name not in interfaces:
            sys.exit(f'make_stubs: {name} is not in the header')
        lines.append(f'class stub_{name} : public {name} {{')
        lines.append(' public:')
        for result, method, params in chain(interfaces, name):
            lines.append(f'  {result} STDMETHODCALLTYPE {method}({params}) override '
                         '{ return E_NOTIMPL; }')
        lines.append('};')
        lines.append('')
    lines.append('#pragma GCC diagnostic pop')
    with open(output_path, 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
