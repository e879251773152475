# Builds the extension module with the interpreter that runs this script:
#     python2.5 setup.py build_ext --inplace
# and installs it with the console debugger (the quarneldb package):
#     python2.5 setup.py install [--prefix DIR | --user]
# The sources are C++ (C++17); the interpreter's compiler command is kept, with
# the flags that only make sense for C taken out and the module's own added.
import glob
import os
import sys
from distutils.core import setup, Extension
from distutils.command.build_ext import build_ext
from distutils.command.install import install
from distutils.errors import DistutilsOptionError
from distutils import sysconfig

here = os.path.dirname(os.path.abspath(__file__))

def sources():
    names = []
    for d in ('module', 'paths', 'support'):
        names.extend(sorted(glob.glob(os.path.join(here, d, '*.cpp'))))
    # Paths relative to the setup script keep distutils' object names short.
    return [n[len(here) + 1:] for n in names]

def headers():
    names = []
    for d in ('module', 'paths', 'support'):
        names.extend(sorted(glob.glob(os.path.join(here, d, '*.h'))))
    return [n[len(here) + 1:] for n in names]

# The interpreter's headers are C of their time (register parameters, old
# casts): taken as system headers, they are held to their own standards and
# the module's sources to ours.
CXXFLAGS = ['-isystem', sysconfig.get_python_inc(),
            # A debug interpreter is built without optimisation; the module's
            # trace path is built as the CMake build makes it (-O2 -g).
            '-O2', '-g',
            '-std=c++17', '-Wall', '-Wextra', '-fno-strict-aliasing',
            '-fno-exceptions', '-fno-rtti',
            # Only what the sources mark QUARNEL_EXPORT is exported.
            '-fvisibility=hidden', '-fvisibility-inlines-hidden']
if os.environ.get('QUARNEL_WERROR', '1') != '0':
    CXXFLAGS.append('-Werror')
C_ONLY = ('-Wstrict-prototypes', '-Wmissing-prototypes', '-Wdeclaration-after-statement')

class build_cxx_ext(build_ext):
    def build_extensions(self):
        cc = self.compiler
        for attr in ('compiler', 'compiler_so', 'compiler_cxx', 'linker_so'):
            cmd = getattr(cc, attr, None)
            if cmd:
                cmd = [a for a in cmd if a not in C_ONLY]
                # Link with the C++ driver so that its run-time support comes along.
                if attr == 'linker_so' and cmd[0] in ('gcc', 'cc'):
                    cmd = ['g++'] + cmd[1:]
                setattr(cc, attr, cmd)
        build_ext.build_extensions(self)

class install_user(install):
    # Python 2.5's install has no --user (it came with 2.6): here it is the
    # prefix ~/.local, whose site-packages 2.5 does not search by itself.
    user_options = install.user_options + [
        ('user', None, 'install under ~/.local (add its site-packages to PYTHONPATH)')]
    boolean_options = install.boolean_options + ['user']

    def initialize_options(self):
        install.initialize_options(self)
        self.user = 0

    def finalize_options(self):
        if self.user:
            if self.prefix or self.home or self.install_base:
                raise DistutilsOptionError('--user cannot go with --prefix or --home')
            self.prefix = os.path.expanduser('~/.local')
        install.finalize_options(self)

    def run(self):
        install.run(self)
        if self.user:
            sys.stdout.write('installed under %s: add %s to PYTHONPATH\n'
                             % (self.prefix, self.install_lib))

setup(name='quarnel25pydebug',
      # Kept apart from the CMake build tree (build/).
      options={'build': {'build_base': 'build-py25'}},
      version='0.1',
      description='Native core of a Python debugger for CPython 2.5 (debug build)',
      cmdclass={'build_ext': build_cxx_ext, 'install': install_user},
      # The console debugger, installed beside the module.
      packages=['quarneldb'],
      # A changed header rebuilds every source: distutils compares each
      # object only with its own source and these.
      ext_modules=[Extension('quarnel25pydebug', sources(), depends=headers(),
                             extra_compile_args=CXXFLAGS)])
