"""The loop that several workloads share: small lines calling a small
function. Lines ending in the hot mark are the ones every round runs; the
colliding-breakpoint workloads put breakpoints in other files on exactly
these line numbers."""

ROUNDS = 50000


def small(x):
    return x + 1                # hot


def run():
    total = 0
    i = 0
    while i < ROUNDS:           # hot
        j = i                   # hot
        total = small(total)    # hot
        i = j + 1               # hot
    return total


def hot_lines():
    return marked_lines(__file__, '# hot')


def marked_lines(path, mark):
    if path.endswith('.pyc') or path.endswith('.pyo'):
        path = path[:-1]
    lines = []
    f = open(path)
    try:
        n = 0
        for text in f:
            n += 1
            if text.rstrip().endswith(mark):
                lines.append(n)
    finally:
        f.close()
    return lines
