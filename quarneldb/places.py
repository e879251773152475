"""Where a breakpoint goes: FILE:LINE, LINE, FUNCTION and MODULE:LINE resolved
the way pdb resolves them, and the line checked against the code the file
compiles to.

Every function here raises PlaceError with a one-line reason for input that
names no place; nothing is changed by a refused place.
"""
import linecache
import os
import sys


class PlaceError(Exception):
    """A place that cannot take a breakpoint; str() is the reason."""


def find_file(name, script_dir=None):
    """The absolute file a breakpoint's FILE part names, looked for as pdb
    does: an absolute name; else relative to the script's directory; else
    with '.py' added when it has no extension, as a dotted module name, and
    in each directory of sys.path. Raises PlaceError when none exists."""
    name = os.path.expanduser(name)
    if os.path.isabs(name):
        if os.path.isfile(name):
            return os.path.normpath(name)
        raise PlaceError("no file %s" % name)
    candidates = [name]
    root, ext = os.path.splitext(name)
    if ext == '':
        candidates.extend([name + '.py', os.path.join(name, '__init__.py')])
    if ext != '.py' and '.' in name and os.sep not in name:
        # a dotted module name: pkg.mod
        module = name.replace('.', os.sep)
        candidates.extend([module + '.py', os.path.join(module, '__init__.py')])
    dirs = []
    if script_dir:
        dirs.append(script_dir)
    dirs.extend([d or os.curdir for d in sys.path])
    for cand in candidates:
        for d in dirs:
            full = os.path.join(d, cand)
            if os.path.isfile(full):
                return os.path.abspath(full)
    raise PlaceError("no file %s (looked beside the script and on sys.path)" % name)


def compile_script(path, name=None):
    """The code of a script file, compiled as a module is (under `name`,
    by default the path). Raises IOError when it cannot be read,
    SyntaxError, TypeError or ValueError when it does not compile."""
    f = open(path, 'rU')
    try:
        source = f.read()
    finally:
        f.close()
    return compile(source + '\n', name or path, 'exec')


def line_starts(code, lines):
    """Puts into `lines` {line: code object} for every line of `code` and
    the code nested in it where a line event can happen."""
    # The line of each line-table entry.
    lineno = code.co_firstlineno
    tab = code.co_lnotab
    addr = 0
    last = None
    for i in range(0, len(tab), 2):
        addr_incr = ord(tab[i])
        line_incr = ord(tab[i + 1])
        if addr_incr and lineno != last:
            lines[lineno] = code
            last = lineno
        addr = addr + addr_incr
        lineno = lineno + line_incr
    if lineno != last:
        lines[lineno] = code
    for const in code.co_consts:
        if hasattr(const, 'co_lnotab'):
            line_starts(const, lines)


_compiled = {}   # file -> (mtime, {line: code} or None when it does not compile)


def code_lines(path):
    """{line: code object} for every line of the file where a line event can
    happen, or None when the file does not compile."""
    try:
        mtime = os.stat(path).st_mtime
    except OSError:
        return None
    known = _compiled.get(path)
    if known is not None and known[0] == mtime:
        return known[1]
    lines = None
    try:
        code = compile_script(path)
    except (SyntaxError, TypeError, ValueError, IOError):
        pass
    else:
        lines = {}
        line_starts(code, lines)
    _compiled[path] = (mtime, lines)
    return lines


def check_line(path, line):
    """Refuses a line no stop can happen at, with pdb's reasons and one
    more: past the end of the file, blank or comment, inside a statement
    whose code belongs to another line."""
    if line <= 0:
        raise PlaceError("line %d: lines count from 1" % line)
    text = linecache.getline(path, line)
    if not text:
        linecache.checkcache(path)
        text = linecache.getline(path, line)
    if not text:
        raise PlaceError("line %d is past the end of %s" % (line, os.path.basename(path)))
    stripped = text.strip()
    if not stripped or stripped[0] == '#':
        raise PlaceError("line %d of %s is blank or a comment" % (line, os.path.basename(path)))
    lines = code_lines(path)
    if lines is not None and line not in lines:
        raise PlaceError("line %d of %s has no code of its own" % (line, os.path.basename(path)))


def function_first_line(code):
    """The first line of a function's body: where its first line event
    happens."""
    lines = {}
    tab = code.co_lnotab
    lineno = code.co_firstlineno
    for i in range(0, len(tab), 2):
        if ord(tab[i]):
            return lineno
        lineno = lineno + ord(tab[i + 1])
    return lineno


def _find_code(path, name):
    # A function defined in the file, by name ("f" or "Class.f").
    lines = code_lines(path)
    if not lines:
        return None
    last = name.split('.')[-1]
    found = [c for c in lines.values() if c.co_name == last]
    if not found:
        return None
    found.sort(lambda a, b: cmp(a.co_firstlineno, b.co_firstlineno))
    return found[0]


def resolve(text, frame_file, frame_globals, script_dir=None):
    """The place of `break TEXT`: returns (file, line, function name or None).
    TEXT is FILE:LINE, LINE (in frame_file), FUNCTION (evaluated in
    frame_globals, as pdb does, else looked for in frame_file) or
    FILE:FUNCTION."""
    text = text.strip()
    if not text:
        raise PlaceError("no place given")
    colon = text.rfind(':')
    if colon > 0:
        name, where = text[:colon].strip(), text[colon + 1:].strip()
        path = find_file(name, script_dir)
        try:
            line = int(where)
        except ValueError:
            code = _find_code(path, where)
            if code is None:
                raise PlaceError("no function %s in %s" % (where, os.path.basename(path)))
            return path, function_first_line(code), code.co_name
        check_line(path, line)
        return path, line, None
    try:
        line = int(text)
    except ValueError:
        pass
    else:
        if frame_file is None:
            raise PlaceError("no current file: give FILE:LINE")
        check_line(frame_file, line)
        return frame_file, line, None
    code = None
    try:
        obj = eval(text, frame_globals or {})
    except Exception:
        obj = None
    if obj is not None:
        obj = getattr(obj, 'im_func', obj)
        code = getattr(obj, 'func_code', None)
        if code is None:
            raise PlaceError("%s is not a function" % text)
    if code is None and frame_file is not None:
        code = _find_code(frame_file, text)
    if code is None and '.' in text:
        # MODULE.FUNCTION of a module not imported yet
        module, name = text.rsplit('.', 1)
        try:
            code = _find_code(find_file(module, script_dir), name)
        except PlaceError:
            pass
    if code is None:
        raise PlaceError("no function %s" % text)
    path = os.path.abspath(code.co_filename)
    if not os.path.isfile(path):
        raise PlaceError("the file of %s is not known" % text)
    return path, function_first_line(code), code.co_name
