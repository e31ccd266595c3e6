#!/usr/bin/env python3
"""Write a DFA table for dfaprobe that finds byte signatures in a stream.

The automaton is a keyword matcher: a trie of the signatures whose missing
edges follow the failure links, folded into a complete transition table, so
every state has a next state for each of the 256 symbols. States are numbered
breadth-first with children in byte order, so state 0 is the start.

Table layout, all decimal and whitespace-separated:
  N M                    state count, pair count
  state index  (M times) one pair per (accepting state, signature index)
  K                      accepting-state count
  state ...    (K times) the accepting states
  0                      start state
  S                      signature count (the loader reads and discards it)
  N blocks of 256 lines "from symbol next", one block per state in order

The options under "fixture options" keep the table's meaning but change its
text (triple order, from-state values, accepting-state numbers, whitespace,
the spelling of numbers), which is what the loader must be indifferent to.
"""

import argparse
import random
import sys
from collections import deque

SYMBOLS = 256

# Byte patterns of the kind a content scanner looks for: executable headers,
# a Windows path, a raw device path, a shell command and a framed command
# packet that opens with STX (0x02).
DEFAULT_SIGNATURES = [
    b"MZ\x90\x00",
    b"\x7fELF",
    b"C:\\Windows\\System32\\",
    b"\\\\.\\PhysicalDrive",
    b"cmd.exe /c ",
    b"\x02CMD\x03",
]


class Trie:
    """Goto graph of the signatures with the signatures ending at each node."""

    def __init__(self):
        self.children = [{}]
        self.ends = [[]]

    def add(self, signature, index):
        node = 0
        for byte in signature:
            child = self.children[node].get(byte)
            if child is None:
                child = len(self.children)
                self.children[node][byte] = child
                self.children.append({})
                self.ends.append([])
            node = child
        self.ends[node].append(index)

    def breadth_first(self):
        """Node numbers in breadth-first order, children by byte value."""
        order, queue = [], deque([0])
        while queue:
            node = queue.popleft()
            order.append(node)
            queue.extend(self.children[node][b] for b in sorted(self.children[node]))
        return order


def build_dfa(signatures):
    """Returns (transitions, matches): transitions[state][symbol] is the next
    state, matches[state] the indices of the signatures found on entering it."""
    trie = Trie()
    for index, signature in enumerate(signatures):
        if not signature:
            raise ValueError("signatures must not be empty")
        trie.add(signature, index)
    order = trie.breadth_first()
    number = {node: state for state, node in enumerate(order)}
    goto = [{b: number[c] for b, c in trie.children[node].items()} for node in order]
    matches = [sorted(trie.ends[node]) for node in order]

    transitions = [[0] * SYMBOLS for _ in order]
    failure = [0] * len(order)
    for state in range(len(order)):  # breadth-first: failures are known first
        for symbol in range(SYMBOLS):
            child = goto[state].get(symbol)
            fallback = transitions[failure[state]][symbol] if state else 0
            if child is None:
                transitions[state][symbol] = fallback
            else:
                transitions[state][symbol] = child
                failure[child] = fallback
        if state:
            matches[state] = sorted(set(matches[state]) | set(matches[failure[state]]))
    return transitions, matches


def random_signatures(rng, min_states, signatures):
    """Adds random signatures until the trie has at least min_states nodes."""
    signatures = list(signatures)
    trie = Trie()
    for index, signature in enumerate(signatures):
        trie.add(signature, index)
    while len(trie.children) < min_states:
        signature = bytes(rng.randrange(SYMBOLS) for _ in range(rng.randint(4, 16)))
        trie.add(signature, len(signatures))
        signatures.append(signature)
    return signatures


class Writer:
    """Joins numbers with newlines between table lines, or with random
    whitespace anywhere when scrambling; writes them plainly, or in random
    spellings that stream extraction reads back as the same values."""

    WHITESPACE = [" ", "\t", "\n", "\r\n", "\v", "\f", "  \n\t"]

    def __init__(self, whitespace_rng=None, spelling_rng=None):
        self.rng = whitespace_rng
        self.spelling_rng = spelling_rng
        self.parts = []

    def line(self, *numbers, unsigned=False):
        texts = [self.spell(n, unsigned) for n in numbers]
        if self.rng is None:
            self.parts.append(" ".join(texts) + "\n")
        else:
            choice = self.rng.choice
            self.parts.append("".join(t + choice(self.WHITESPACE) for t in texts))

    def spell(self, number, unsigned):
        """Plain, with '+', with leading zeros, or, for an unsigned item, as
        the negative number that wraps to it modulo 2**32 ("-1" is 4294967295)."""
        kind = self.spelling_rng.randrange(4) if self.spelling_rng else None
        if kind == 0 and unsigned:
            return "-%d" % ((2**32 - number) % 2**32)
        sign, digits = ("-", str(-number)) if number < 0 else ("", str(number))
        if kind == 1:
            digits = "0" * self.spelling_rng.randint(1, 12) + digits
        elif kind == 2 and not sign:
            sign = "+"
        return sign + digits

    def text(self):
        return "".join(self.parts)


def table_text(signatures, args):
    transitions, matches = build_dfa(signatures)
    rng = random.Random(args.seed)
    accepting = [state for state, found in enumerate(matches) if found]
    pairs = [(state, index) for state in accepting for index in matches[state]]
    listed = accepting
    if args.random_accepting_states:
        listed = [rng.randint(-2**31, 2**31 - 1) for _ in accepting]

    out = Writer(rng if args.random_whitespace else None,
                 rng if args.unusual_spellings else None)
    out.line(len(transitions), len(pairs), unsigned=True)
    for pair in pairs:
        out.line(*pair)
    out.line(len(accepting), unsigned=True)
    out.line(*listed)
    out.line(0)
    out.line(len(signatures), unsigned=True)
    for state, row in enumerate(transitions):
        symbols = list(range(SYMBOLS))
        if args.shuffle_triples:
            rng.shuffle(symbols)
        for symbol in symbols:
            source = rng.randrange(2**32) if args.random_from_states else state
            out.line(source, symbol, row[symbol], unsigned=True)
    return out.text()


def zero_runs(longest):
    """Signatures of 1 to `longest` zero bytes. The state reached after k
    zeros matches k of them, so they add about longest**2 / 2 pairs."""
    return [bytes(length) for length in range(1, longest + 1)]


def parse_signature(text):
    """Reads a signature written with Python escapes, e.g. 'MZ\\x90\\x00'."""
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-s", "--signature", action="append", type=parse_signature,
                        help="a signature with Python escapes (repeatable; "
                             "replaces the default set)")
    parser.add_argument("--min-states", type=int, default=0,
                        help="add random signatures until the DFA has this many states")
    parser.add_argument("--zero-runs", type=int, default=0, metavar="K",
                        help="add signatures of 1 to K zero bytes (about K*K/2 pairs)")
    parser.add_argument("--seed", type=int, default=1,
                        help="seed for random signatures and fixture options")
    parser.add_argument("-o", "--output", help="file to write (default: standard output)")
    fixture = parser.add_argument_group("fixture options")
    fixture.add_argument("--shuffle-triples", action="store_true",
                         help="list each block's triples in random order")
    fixture.add_argument("--random-from-states", action="store_true",
                         help="write random from-state values in the triples")
    fixture.add_argument("--random-accepting-states", action="store_true",
                         help="list random numbers instead of the accepting states")
    fixture.add_argument("--random-whitespace", action="store_true",
                         help="separate numbers by random whitespace, line breaks anywhere")
    fixture.add_argument("--unusual-spellings", action="store_true",
                         help="write numbers with '+', leading zeros, or (unsigned items) "
                              "as the negative numbers that wrap to them")
    args = parser.parse_args(argv)

    signatures = list(args.signature or DEFAULT_SIGNATURES)
    signatures += zero_runs(args.zero_runs)
    if args.min_states:
        signatures = random_signatures(random.Random(args.seed), args.min_states, signatures)
    text = table_text(signatures, args).encode("ascii")
    if args.output:
        with open(args.output, "wb") as out:
            out.write(text)
    else:
        sys.stdout.buffer.write(text)


if __name__ == "__main__":
    main()
