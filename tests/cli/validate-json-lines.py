#!/usr/bin/env python3
"""Checks JSON Lines against a JSON Schema (draft 2020-12).

    validate-json-lines.py SCHEMA FILE

Every line of FILE must be one JSON object that the schema accepts. Prints
each line that is not, with the reasons, and exits 1; exits 0 when all are.
"""
import json
import sys

import jsonschema


def main():
    schema_file, lines_file = sys.argv[1:3]
    with open(schema_file, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)

    failures = 0
    with open(lines_file, encoding="utf-8") as f:
        text = f.read()
    if text and not text.endswith("\n"):
        print("the last line does not end in a newline")
        failures += 1
    for number, line in enumerate(text.splitlines(), 1):
        try:
            value = json.loads(line)
        except ValueError as error:
            print(f"line {number} is not JSON ({error}): {line}")
            failures += 1
            continue
        errors = sorted(validator.iter_errors(value), key=lambda e: list(e.path))
        if errors:
            failures += 1
            print(f"line {number}: {line}")
            for error in errors:
                print(f"  {error.json_path}: {error.message}")
                for cause in error.context or []:
                    print(f"    {cause.json_path}: {cause.message}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
