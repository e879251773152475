# A small program to try the debugger on: it sums the areas of a few shapes
# from shapes.py, then asks for one of a kind that shapes.py does not know.
import shapes

def total(items):
    s = 0
    for item in items:
        s = s + shapes.area(*item)
    return s

items = [('square', 2), ('rectangle', 2, 3), ('square', 3)]
print 'total area:', total(items)
print 'unknown:', shapes.area('hexagon', 1)
