# Shapes and their areas, for main.py.
def square(side):
    return side * side

def rectangle(width, height):
    a = width * height
    return a

KINDS = {'square': square, 'rectangle': rectangle}

def area(kind, *sizes):
    return KINDS[kind](*sizes)
