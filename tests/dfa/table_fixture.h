#pragma once

#include <cstddef>
#include <string>
#include <vector>

// A small well-formed DFA table kept as its items in file order, so a test
// can rewrite, drop or append any item before turning it into text.
//
// It has `states` blocks, one pair record {1, 0}, one accepting state (1),
// start state 0 and further value 0. Triple t of block b reads
// "b t (b + t) % states", so row b maps symbol s to (b + s) % states.
class TableFixture {
public:
    explicit TableFixture(int states = 4) {
        add(states);
        add(1);  // pair count
        add(1);  // pair record 0
        add(0);
        add(1);  // accepting-state count
        add(1);  // the accepting state
        add(0);  // start state
        add(0);  // further value
        for (int block = 0; block < states; ++block) {
            for (int symbol = 0; symbol < 256; ++symbol) {
                add(block);
                add(symbol);
                add((block + symbol) % states);
            }
        }
    }

    std::string& state_count() { return items_[0]; }
    std::string& pair_count() { return items_[1]; }
    std::string& pair_second() { return items_[3]; }
    std::string& accepting_count() { return items_[4]; }
    std::string& accepting_state() { return items_[5]; }
    std::string& start_state() { return items_[6]; }
    std::string& further_value() { return items_[7]; }
    std::string& from_state(int block, int triple) { return items_[triple_item(block, triple)]; }
    std::string& symbol(int block, int triple) { return items_[triple_item(block, triple) + 1]; }
    std::string& next_state(int block, int triple) {
        return items_[triple_item(block, triple) + 2];
    }

    // Drops the last `count` items.
    void drop_last(std::size_t count) { items_.resize(items_.size() - count); }

    // Items separated by spaces, with a line break after each header item and
    // each triple; the text ends right after the last item.
    std::string text() const {
        std::string out;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (i > 0) out += starts_line(i) ? '\n' : ' ';
            out += items_[i];
        }
        return out;
    }

private:
    static constexpr std::size_t first_triple_item = 8;

    static bool starts_line(std::size_t item) {
        return item <= first_triple_item || (item - first_triple_item) % 3 == 0;
    }

    static std::size_t triple_item(int block, int triple) {
        return first_triple_item +
               3 * (static_cast<std::size_t>(block) * 256 + static_cast<std::size_t>(triple));
    }

    void add(int value) { items_.push_back(std::to_string(value)); }

    std::vector<std::string> items_;
};
