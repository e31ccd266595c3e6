"""Checks that gen_dfa.py builds a correct matcher and that its fixture
options change only the text of a table, never its meaning."""

import argparse
import random
import unittest

import gen_dfa


def occurrences(signatures, haystack):
    """(end offset, signature index) of every occurrence, found naively."""
    return sorted((end, index)
                  for index, signature in enumerate(signatures)
                  for end in range(len(signature), len(haystack) + 1)
                  if haystack[end - len(signature):end] == signature)


def matches_by_dfa(signatures, haystack):
    transitions, matches = gen_dfa.build_dfa(signatures)
    state, found = 0, []
    for end, byte in enumerate(haystack, 1):
        state = transitions[state][byte]
        found.extend((end, index) for index in matches[state])
    return sorted(found)


def load(text):
    """What dfaprobe keeps of a table: state count, pairs, accepting count,
    start state and rows (block position chooses the row, later triples win).
    Unsigned items wrap modulo 2**32, as stream extraction reads them."""
    numbers = iter(map(int, text.split()))

    def unsigned():
        return next(numbers) % 2**32

    states, pair_count = unsigned(), unsigned()
    pairs = [(next(numbers), next(numbers)) for _ in range(pair_count)]
    accepting = unsigned()
    for _ in range(accepting):
        next(numbers)
    start = next(numbers)
    unsigned()
    rows = []
    for _ in range(states):
        row = [0] * gen_dfa.SYMBOLS
        for _ in range(gen_dfa.SYMBOLS):
            unsigned()
            symbol = unsigned()
            row[symbol] = unsigned()
        rows.append(row)
    return states, pairs, accepting, start, rows


def generate(*options):
    args = argparse.Namespace(seed=3, shuffle_triples=False, random_from_states=False,
                              random_accepting_states=False, random_whitespace=False,
                              unusual_spellings=False)
    for option in options:
        setattr(args, option, True)
    return gen_dfa.table_text(gen_dfa.DEFAULT_SIGNATURES, args)


class BuildDfaTest(unittest.TestCase):
    def test_finds_exactly_the_occurrences_of_each_signature(self):
        rng = random.Random(5)
        for _ in range(300):
            # A three-byte alphabet makes overlaps and long failure chains common.
            alphabet = rng.sample(range(256), 3)
            signatures = [bytes(rng.choices(alphabet, k=rng.randint(1, 5)))
                          for _ in range(rng.randint(1, 5))]
            haystack = bytes(rng.choices(alphabet, k=60))
            self.assertEqual(matches_by_dfa(signatures, haystack),
                             occurrences(signatures, haystack), signatures)

    def test_default_signatures_are_found_inside_other_bytes(self):
        haystack = b"\x00".join(gen_dfa.DEFAULT_SIGNATURES) + b"xx" + gen_dfa.DEFAULT_SIGNATURES[2]
        self.assertEqual(matches_by_dfa(gen_dfa.DEFAULT_SIGNATURES, haystack),
                         occurrences(gen_dfa.DEFAULT_SIGNATURES, haystack))

    def test_random_signatures_reach_the_requested_state_count(self):
        signatures = gen_dfa.random_signatures(random.Random(1), 500, gen_dfa.DEFAULT_SIGNATURES)
        transitions, _ = gen_dfa.build_dfa(signatures)
        self.assertGreaterEqual(len(transitions), 500)
        self.assertEqual(signatures[:len(gen_dfa.DEFAULT_SIGNATURES)], gen_dfa.DEFAULT_SIGNATURES)

    def test_zero_runs_make_a_pair_heavy_table(self):
        _, matches = gen_dfa.build_dfa(gen_dfa.zero_runs(40))
        self.assertEqual(len(matches), 41)
        self.assertEqual(sum(map(len, matches)), 40 * 41 // 2)


class FixtureOptionsTest(unittest.TestCase):
    def test_fixture_options_keep_the_loaded_tables(self):
        plain = generate()
        for option in ("shuffle_triples", "random_from_states", "random_accepting_states",
                       "random_whitespace", "unusual_spellings"):
            with self.subTest(option=option):
                text = generate(option)
                self.assertNotEqual(text, plain)
                self.assertEqual(load(text), load(plain))


if __name__ == "__main__":
    unittest.main()
