# Builds the floor extension (qdfloor.c) with the interpreter that runs it.
import os
from distutils.core import setup, Extension

here = os.path.dirname(os.path.abspath(__file__))
setup(name='qdfloor', version='1.0',
      ext_modules=[Extension('qdfloor', [os.path.join(here, 'qdfloor.c')])])
