#!/usr/bin/env python3
"""Every line of the guide's Python blocks stands in the script it quotes.

    guide_quotes.py GUIDE SCRIPT

Lines are compared without their indentation; a quoted line may be part of a
longer line of the script (an `if` around a call, say). Exits 1 and names
each line the script does not have.
"""

import re
import sys


def main(guide_path, script_path):
    with open(guide_path) as guide:
        blocks = re.findall(r"```python\n(.*?)```", guide.read(), re.S)
    with open(script_path) as script:
        lines = [line.strip() for line in script]
    missing = [quoted.strip() for block in blocks for quoted in block.splitlines()
               if quoted.strip() and not any(quoted.strip() in line for line in lines)]
    if not blocks:
        missing.append("(no Python block in the guide)")
    for quoted in missing:
        print("%s quotes a line that %s does not have: %s" % (guide_path, script_path, quoted))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
