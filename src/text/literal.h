#pragma once

// A reader of literal expressions, the loose notation in which small models like to write a
// list of tags: "['a', \"b\"]", "[1, -2.5, [3]]", "('x', 'y')", "['a'], ['b']". It evaluates
// nothing: it only reads texts, numbers, lists, tuples, True, False and None.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// One value read from a literal expression.
struct Literal {
  enum class Kind { Text, Number, Boolean, None, List, Tuple };

  Kind kind = Kind::None;
  // Text: the decoded text. Number: its display form ("42", "-1.5", "1e+16", "inf").
  // Boolean: "True" or "False". None: "None". Empty for lists and tuples.
  std::string text;
  // The elements of a list or tuple.
  std::vector<Literal> items;

  bool operator==(const Literal&) const = default;
};

// Lists and tuples nested deeper than this do not read.
inline constexpr std::size_t MAX_LITERAL_DEPTH = 100;

// Reads `source` as one literal expression:
// - texts in single or double quotes with backslash escapes (\n, \t, \\, \', \", \x41, \u00e9,
//   \U0001F600, \N{EM DASH}, octal \101, backslash-newline; an unknown escape keeps its
//   backslash); adjacent texts are joined, as in 'ab' 'cd';
// - integers of any length and decimal floats, with an optional sign and "_" between digits;
// - True, False and None;
// - lists "[a, b]" and tuples "(a, b)", "(a,)", "()", a trailing comma allowed, and
//   parentheses around a single value;
// - two or more values separated by commas at the top level, read as a tuple.
// Spaces, tabs, "#" comments and, inside brackets, line breaks may separate the parts.
// Returns nullopt when `source` is anything else, nests deeper than MAX_LITERAL_DEPTH, or holds
// a NUL byte. Runs in time linear in the input and never throws except std::bad_alloc. Safe from
// any thread.
std::optional<Literal> read_literal(std::string_view source);

// The display form of `value`: texts quoted with escapes, numbers and constants as written in
// Literal::text, "[a, b]" for lists, "(a, b)" and "(a,)" for tuples. read_literal reads the
// display form of a well-formed value back to the same value. Safe from any thread.
std::string display_form(const Literal& value);

// A text is itself; any other value is its display form. Safe from any thread.
std::string text_form(const Literal& value);

// The display form of a floating-point number: the shortest digits that read back to the same
// value, in positional notation with at least one fractional digit ("1.0", "0.0001") for
// decimal exponents from -4 to 15 and in scientific notation otherwise ("1e+16", "1.5e-05");
// "inf", "-inf" and "nan" for the special values. Safe from any thread.
std::string number_display_form(double value);

}  // namespace text
