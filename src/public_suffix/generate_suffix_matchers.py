#!/usr/bin/env python3
"""Compiles the Public Suffix List into C++ label matchers at build time.

Writes suffix_nodes.h, suffix_root.cpp (match_public_suffix) and
suffix_nodes_<i>.cpp (one function per node of the label tree that has rules
beneath it; identical nodes share one). The output depends on the list alone.
The rule counts are checked against the expected ones so that a different
list cannot slip into the build unnoticed; with --report they are printed
instead, for a list that is not the pinned snapshot.
"""

import argparse
import collections
import os
import sys

ICANN = "icann"
PRIVATE = "private"
UNLISTED = "unlisted"
KIND_CONSTANT = {ICANN: "kIcann", PRIVATE: "kPrivate", UNLISTED: "kUnlisted"}
SECTION_MARKERS = {
    "===BEGIN ICANN DOMAINS===": ICANN,
    "===BEGIN PRIVATE DOMAINS===": PRIVATE,
    "===END ICANN DOMAINS===": None,
    "===END PRIVATE DOMAINS===": None,
}
PLAIN, WILDCARD, EXCEPTION = "plain", "wildcard", "exception"

# Candidates of one length compared one after another below this many; above
# it the generator first switches on the most telling byte.
SEQUENTIAL_LIMIT = 4


class ListError(Exception):
    pass


def parse_list(path):
    """Yields (section, form, labels as text, line number) for every rule."""
    section = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.strip()
            if text.startswith("//"):
                marker = text[2:].strip()
                if marker in SECTION_MARKERS:
                    section = SECTION_MARKERS[marker]
                continue
            if not text:
                continue
            rule = text.split()[0]
            where = f"{path}:{number}"
            if section is None:
                raise ListError(f"{where}: rule '{rule}' outside the ICANN and PRIVATE sections")
            if rule.startswith("!"):
                form, labels = EXCEPTION, rule[1:].split(".")
                if len(labels) < 2:
                    raise ListError(f"{where}: exception '{rule}' needs a label under a suffix")
            elif rule.startswith("*."):
                form, labels = WILDCARD, rule[2:].split(".")
            else:
                form, labels = PLAIN, rule.split(".")
            if any(not label or "*" in label or "!" in label for label in labels):
                raise ListError(f"{where}: unsupported rule '{rule}'")
            yield section, form, labels, where


def is_international(label):
    return any(ord(ch) > 0x7F for ch in label)


def ascii_label(label):
    # Python's "punycode" codec is plain RFC 3492, without nameprep.
    if not is_international(label):
        return label
    return "xn--" + label.encode("punycode").decode("ascii")


class Node:
    def __init__(self, length):
        self.length = length  # bytes of the path, dots included; 0 at the root
        self.plain = None  # kind of the rule naming this path
        self.wildcard = None  # kind of "*." + path
        self.exceptions = {}  # label bytes -> kind of "!" + label + "." + path
        self.children = {}  # label bytes -> Node
        self.fallback = None  # (length, kind) for a host ending here
        self.path = b""

    def has_rules_beneath(self):
        return bool(self.children or self.exceptions or self.wildcard)


def set_kind(current, kind, what, where):
    if current is not None and current != kind:
        raise ListError(f"{where}: {what} is listed in both sections")
    return kind


def build_tree(rules):
    root = Node(0)
    for section, form, labels, where in rules:
        forms = [labels]
        if any(is_international(label) for label in labels):
            forms.append([ascii_label(label) for label in labels])
        for form_labels in forms:
            encoded = [label.encode("utf-8") for label in form_labels]
            path = encoded[1:] if form == EXCEPTION else encoded
            node = root
            for label in reversed(path):
                child = node.children.get(label)
                if child is None:
                    extra = len(label) if node is root else node.length + 1 + len(label)
                    child = Node(extra)
                    child.path = label + b"." + node.path if node.length else label
                    node.children[label] = child
                node = child
            text = ".".join(form_labels)
            if form == PLAIN:
                node.plain = set_kind(node.plain, section, f"'{text}'", where)
            elif form == WILDCARD:
                node.wildcard = set_kind(node.wildcard, section, f"'*.{text}'", where)
            else:
                node.exceptions[encoded[0]] = set_kind(
                    node.exceptions.get(encoded[0]), section, f"'!{text}'", where)
    return root


def assign_fallbacks(node):
    """What a host ending at each node gets: its own rule, else the parent's
    wildcard filled by the node's label, else the nearest rule above."""
    for child in node.children.values():
        if child.plain is not None:
            child.fallback = (child.length, child.plain)
        elif node.length == 0:
            child.fallback = (child.length, UNLISTED)
        elif node.wildcard is not None:
            child.fallback = (child.length, node.wildcard)
        else:
            child.fallback = node.fallback
        assign_fallbacks(child)


def count_rules(rules):
    counts = collections.Counter()
    international = collections.Counter()
    for section, form, labels, _ in rules:
        counts[(section, form)] += 1
        if any(is_international(label) for label in labels):
            international[section] += 1
    return counts, international


def check_counts(counts, international, expected, expected_international):
    problems = []
    for section, numbers in expected.items():
        for form, want in zip((PLAIN, WILDCARD, EXCEPTION), numbers):
            got = counts.get((section, form), 0)
            if got != want:
                problems.append(f"{section} {form} rules: {got}, expected {want}")
    for section, want in expected_international.items():
        got = international.get(section, 0)
        if got != want:
            problems.append(f"{section} rules with international labels: {got}, expected {want}")
    if problems:
        raise ListError("the Public Suffix List does not have the expected rule counts:\n  "
                        + "\n  ".join(problems))


def describe_counts(path, counts, international):
    sections = []
    expectations = []
    for section in (ICANN, PRIVATE):
        numbers = [counts.get((section, form), 0) for form in (PLAIN, WILDCARD, EXCEPTION)]
        sections.append(f"{section} {numbers[0]} plain, {numbers[1]} wildcard, "
                        f"{numbers[2]} exception, {international.get(section, 0)} international")
        expectations.append(f"--expect {section}:{numbers[0]}:{numbers[1]}:{numbers[2]}")
    for section in (ICANN, PRIVATE):
        expectations.append(f"--expect-international {section}:{international.get(section, 0)}")
    return (f"compiled {path}: " + "; ".join(sections)
            + "\n  (as expectations: " + " ".join(expectations) + ")")


def c_string(data):
    out = []
    for byte in data:
        if 0x20 <= byte < 0x7F and byte not in (0x22, 0x5C, 0x3F):
            out.append(chr(byte))
        else:
            out.append(f"\\{byte:03o}")
    return '"' + "".join(out) + '"'


def c_byte(byte):
    if 0x20 <= byte < 0x7F and byte not in (0x27, 0x5C):
        return f"'{chr(byte)}'"
    return f"0x{byte:02x}"


class Emitter:
    """Turns nodes into matcher functions, sharing identical ones."""

    def __init__(self):
        self.by_body = {}  # body text -> function index
        self.functions = []  # dicts: name, body, paths, callees, weight

    def matcher(self, node):
        callees = set()
        outcomes = []
        for label in sorted(set(node.children) | set(node.exceptions)):
            if label in node.exceptions:
                kind = node.exceptions[label]
                outcomes.append((label, f"return {{{node.length}, {KIND_CONSTANT[kind]}}};"))
                continue
            child = node.children[label]
            if child.has_rules_beneath():
                index = self.matcher(child)
                callees.add(index)
                outcomes.append((label, f"return {self.functions[index]['name']}(c);"))
            else:
                outcomes.append(
                    (label, f"return {{{child.length}, {KIND_CONSTANT[child.plain]}}};"))
        body = render_body(node, outcomes)
        index = self.by_body.get(body)
        if index is None:
            index = len(self.functions)
            self.by_body[body] = index
            self.functions.append({
                "name": f"match_suffix_node_{index}",
                "body": body,
                "paths": [],
                "callees": callees,
                "weight": len(outcomes) + 1,
            })
        self.functions[index]["paths"].append(node.path)
        return index


def render_body(node, outcomes):
    """The statements of one matcher; `c` is the cursor."""
    offset = node.length + 1 if node.length else 0
    if node.length == 0:
        fallback = "return {0, kUnlisted};"
        miss = "return {l.size(), kUnlisted};"
    else:
        fallback = f"return {{{node.fallback[0]}, {KIND_CONSTANT[node.fallback[1]]}}};"
        if node.wildcard is not None:
            miss = f"return {{l.size() + {offset}, {KIND_CONSTANT[node.wildcard]}}};"
        else:
            miss = fallback
    lines = [
        f"  if (c.done) {fallback}",
        "  const std::string_view l = take_label(c);",
    ]
    by_length = collections.defaultdict(list)
    for label, action in outcomes:
        by_length[len(label)].append((label, action))
    if by_length:
        lines.append("  const char* const p = l.data();")
        lines.append("  switch (l.size()) {")
        for length in sorted(by_length):
            lines.append(f"    case {length}:")
            select(by_length[length], length, set(), "      ", lines)
            lines.append("      break;")
        lines.append("  }")
    lines.append(f"  {miss}")
    return "\n".join(lines)


def select(candidates, length, tested, indent, lines):
    """Statements that run the action of the candidate equal to the label."""
    position = None
    if len(candidates) > SEQUENTIAL_LIMIT:
        best = 1
        for i in range(length):
            if i in tested:
                continue
            distinct = len({label[i] for label, _ in candidates})
            if distinct > best:
                best, position = distinct, i
    if position is None:
        for label, action in candidates:
            if length == 1:
                test = f"static_cast<unsigned char>(p[0]) == {c_byte(label[0])}"
            else:
                test = f"std::memcmp(p, {c_string(label)}, {length}) == 0"
            lines.append(f"{indent}if ({test}) {action}")
        return
    groups = collections.defaultdict(list)
    for candidate in candidates:
        groups[candidate[0][position]].append(candidate)
    lines.append(f"{indent}switch (static_cast<unsigned char>(p[{position}])) {{")
    for byte in sorted(groups):
        group = groups[byte]
        lines.append(f"{indent}  case {c_byte(byte)}:")
        if length == 1:
            lines.append(f"{indent}    {group[0][1]}")
        else:
            select(group, length, tested | {position}, indent + "    ", lines)
            lines.append(f"{indent}    break;")
    lines.append(f"{indent}}}")


HEADER_NOTE = "// Generated by generate_suffix_matchers.py from public_suffix_list.dat; do not edit."


def write(path, text):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def describe_paths(paths):
    shown = [p.decode("utf-8") for p in paths[:6]]
    more = f" and {len(paths) - 6} more" if len(paths) > 6 else ""
    return ", ".join(shown) + more


def generate(root, out_dir, parts):
    emitter = Emitter()
    top = emitter.matcher(root)  # the root's body goes to suffix_root.cpp
    functions = emitter.functions
    root_function = functions[top]

    # Each top-level subtree goes to the lightest part; a shared function lives
    # in the part of its first user and is extern when used from elsewhere.
    def reach(index, seen):
        if index in seen:
            return
        seen.add(index)
        for callee in functions[index]["callees"]:
            reach(callee, seen)

    units = []
    for index in sorted(root_function["callees"]):
        seen = set()
        reach(index, seen)
        units.append((index, seen))
    loads = [0] * parts
    home = {}
    used_from = collections.defaultdict(set)
    for index, seen in sorted(units, key=lambda u: -sum(functions[i]["weight"] for i in u[1])):
        part = min(range(parts), key=lambda p: loads[p])
        for i in sorted(seen):
            if i not in home:
                home[i] = part
                loads[part] += functions[i]["weight"]
    for index, function in enumerate(functions):
        if index == top:
            continue
        for callee in function["callees"]:
            used_from[callee].add(home[index])
    for callee in root_function["callees"]:
        used_from[callee].add("root")
    external = {i for i in home if used_from[i] - {home[i]}}

    def definition(index, signature):
        function = functions[index]
        return (f"// {describe_paths(function['paths'])}\n"
                f"{signature} {{\n{function['body']}\n}}\n")

    header = [HEADER_NOTE, "// Declarations shared by the generated matchers.", "#pragma once", "",
              "#include <cstring>", "#include <string_view>", "",
              '#include "public_suffix/public_suffix.h"', "",
              "namespace quillmar::suffix_nodes {", "",
              "inline constexpr SuffixKind kIcann = SuffixKind::Icann;",
              "inline constexpr SuffixKind kPrivate = SuffixKind::Private;",
              "inline constexpr SuffixKind kUnlisted = SuffixKind::Unlisted;", ""]
    for index in sorted(external):
        header.append(f"SuffixMatch {functions[index]['name']}(LabelCursor& c) noexcept;")
    header += ["", "}  // namespace quillmar::suffix_nodes", ""]
    write(os.path.join(out_dir, "suffix_nodes.h"), "\n".join(header))

    preamble = [HEADER_NOTE, '#include "suffix_nodes.h"', "",
                "namespace quillmar::suffix_nodes {", ""]
    for part in range(parts):
        text = list(preamble)
        if any(home[i] == part and i not in external for i in home):
            text += ["namespace {", ""]
        # Callees have smaller indices, so index order defines them first.
        for index in sorted(i for i in home if home[i] == part and i not in external):
            text.append(definition(index, f"SuffixMatch {functions[index]['name']}"
                                          "(LabelCursor& c) noexcept"))
        if any(home[i] == part and i not in external for i in home):
            text += ["}  // namespace", ""]
        for index in sorted(i for i in home if home[i] == part and i in external):
            text.append(definition(index, f"SuffixMatch {functions[index]['name']}"
                                          "(LabelCursor& c) noexcept"))
        text += ["}  // namespace quillmar::suffix_nodes", ""]
        write(os.path.join(out_dir, f"suffix_nodes_{part}.cpp"), "\n".join(text))

    root_text = [HEADER_NOTE, '#include "suffix_nodes.h"', "", "namespace quillmar {", "",
                 "using namespace suffix_nodes;", "",
                 "SuffixMatch match_public_suffix(LabelCursor& c) noexcept {",
                 root_function["body"], "}", "", "}  // namespace quillmar", ""]
    write(os.path.join(out_dir, "suffix_root.cpp"), "\n".join(root_text))
    return len(functions) - 1


def parse_expectation(text, fields):
    parts = text.split(":")
    if len(parts) != fields + 1 or parts[0] not in (ICANN, PRIVATE):
        raise argparse.ArgumentTypeError(f"bad expectation '{text}'")
    return parts[0], tuple(int(n) for n in parts[1:])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--list", required=True, help="public_suffix_list.dat")
    parser.add_argument("--out-dir", required=True)
    parser.add_argument("--parts", type=int, default=4, help="number of suffix_nodes_<i>.cpp")
    parser.add_argument("--expect", action="append", default=[],
                        type=lambda t: parse_expectation(t, 3),
                        help="SECTION:PLAIN:WILDCARD:EXCEPTION rule counts")
    parser.add_argument("--expect-international", action="append", default=[],
                        type=lambda t: parse_expectation(t, 1),
                        help="SECTION:N rules with a non-ASCII label")
    parser.add_argument("--report", action="store_true",
                        help="print the rule counts of the compiled list")
    args = parser.parse_args()
    try:
        rules = list(parse_list(args.list))
        counts, international = count_rules(rules)
        check_counts(counts, international, dict(args.expect),
                     {s: n[0] for s, n in args.expect_international})
        root = build_tree(rules)
        assign_fallbacks(root)
        os.makedirs(args.out_dir, exist_ok=True)
        generate(root, args.out_dir, args.parts)
        if args.report:
            print(f"generate_suffix_matchers: {describe_counts(args.list, counts, international)}")
    except (ListError, OSError) as error:
        print(f"generate_suffix_matchers: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
