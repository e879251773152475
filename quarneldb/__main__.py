"""python2.5 -m quarneldb [options] SCRIPT [ARGS...]: debugs SCRIPT with
the console, as `python -m pdb SCRIPT` does."""
import os
import sys

from quarneldb import places

USAGE = '''\
usage: python2.5 -m quarneldb [options] SCRIPT [ARGS...]
   or: python2.5 -m quarneldb --listen [HOST:]PORT [--wait] [--every-event] SCRIPT [ARGS...]
       (serves editors over the debug protocol; see quarneldb/agent.py)

Debugs SCRIPT (run as __main__ with ARGS as sys.argv[1:]) with pdb's commands;
"help" at the prompt lists them. The program restarts when it ends.

options:
  --commands FILE   read debugger commands from FILE ("-": standard input)
  --commands-fd N   read debugger commands from file descriptor N
  --no-rc           do not read ~/.pdbrc and ./.pdbrc
  --every-event     trace every event between stops (without it only
                    functions holding a breakpoint are traced, and an
                    exception in another one stops where it leaves it)
  -h, --help        this text

Without --commands, commands come from the terminal: standard input when it
is one, else /dev/tty, so that a program whose input is redirected can be
debugged.
'''


def fail(text):
    sys.stderr.write('quarneldb: %s\n' % text)
    return 2


def parse(argv):
    """-> (options dict, script, args); raises ValueError with a reason."""
    opts = {'commands': None, 'fd': None, 'rc': True, 'help': False, 'every': False}
    i = 0
    while i < len(argv) and argv[i].startswith('-') and argv[i] != '-':
        a = argv[i]
        if a == '--':
            i += 1
            break
        if a in ('-h', '--help'):
            opts['help'] = True
        elif a == '--no-rc':
            opts['rc'] = False
        elif a == '--every-event':
            opts['every'] = True
        elif a in ('--commands', '--commands-fd') or a.startswith('--commands=') or \
                a.startswith('--commands-fd='):
            name, eq, value = a.partition('=')
            if not eq:
                i += 1
                if i >= len(argv):
                    raise ValueError('%s needs a value' % name)
                value = argv[i]
            if name == '--commands':
                opts['commands'] = value
            else:
                try:
                    opts['fd'] = int(value)
                except ValueError:
                    raise ValueError('--commands-fd needs a descriptor number, not %r' % value)
                if opts['fd'] < 0:
                    raise ValueError('--commands-fd needs a descriptor number, not %r' % value)
        else:
            raise ValueError('unknown option %s (--help lists them)' % a)
        i += 1
    if opts['help']:
        return opts, None, []
    if i >= len(argv):
        raise ValueError('no script given (--help tells the usage)')
    return opts, argv[i], argv[i + 1:]


def main(argv=None):
    if argv is None:
        argv = sys.argv[1:]
    if argv and argv[0] == '--listen':
        # Debugging from an editor: serve the debug protocol (agent.py).
        from quarneldb import agent
        return agent.main(argv)
    try:
        opts, script, args = parse(argv)
    except ValueError, e:
        return fail(str(e))
    if opts['help']:
        sys.stdout.write(USAGE)
        return 0
    if not os.path.isfile(script):
        return fail('no file %s' % script)
    try:
        places.compile_script(script, os.path.abspath(script))
    except SyntaxError, e:
        return fail('%s: %s (line %s)' % (script, e.msg, e.lineno))
    except (IOError, TypeError), e:
        return fail('%s: %s' % (script, e))
    from quarneldb import console
    try:
        stdin, stdout = console.command_streams(opts['commands'], opts['fd'])
    except (IOError, OSError), e:
        return fail('cannot read commands: %s' % e)
    c = console.Console(stdin, stdout)
    if opts['every']:
        c.session.free_run_mode = 0
    if opts['rc']:
        rc = []
        if 'HOME' in os.environ:
            rc.append(os.path.join(os.environ['HOME'], '.pdbrc'))
        rc.append('.pdbrc')
        c.read_rc(rc)
    return c.run(script, args)


if __name__ == '__main__':
    sys.exit(main())
