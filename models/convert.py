#!/usr/bin/env python3
# Placeholder until the converter lands: writes an empty model.
import sys
open(sys.argv[2], "wb").close()
