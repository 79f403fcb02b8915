// mavrosi recognisers: one function per grammar rule for e-mail addresses and
// domains (RFC 2822 addr-spec and domain without the obsolete forms), decimal
// numbers with a unit letter, and directory paths.
//
// Every rule has the shape rule(begin, end, state, noOutput) and returns 1
// when it matched (state.position then stands after the match) or 0 when it
// did not (the state is then exactly as it was). A rule may read the
// character at end, never beyond it, so the input must be followed by a
// readable byte (a NUL-terminated text meets this). Rules report no errors.
//
// A rule copies what it consumes to state.output unless noOutput is set or the
// buffer is full (characters beyond capacity - 1 are dropped silently); after
// a successful match with output it stores a terminating NUL, uncounted.
//
// With a skip function in state.skipper, comments and folding white space
// (skipCfws) or plain white space (skipSpaces) are passed over before a top
// rule and after every consumed character, and are never copied.
#ifndef MAVROSI_RECOGNISERS_H
#define MAVROSI_RECOGNISERS_H

#include <cstddef>
#include <string>

namespace mavrosi {

struct RecogniserState;
struct CommentTable;

using SkipFunction = int (*)(const char* begin, const char* end, RecogniserState& state);

// State shared by the rules of one parse. Fill it with zeros (value-initialise
// it), then set output, capacity and skipper as needed. position may stay
// null: every rule first moves it forward to its begin argument.
struct RecogniserState {
    const char* position = nullptr;   // next input character
    char* output = nullptr;           // output buffer, may be null
    std::size_t capacity = 0;         // size of output in bytes; 0 disables output
    std::size_t length = 0;           // characters copied so far
    SkipFunction skipper = nullptr;   // called between characters, or null
    int inToken = 0;                  // set while a rule works and after it matched
    int commentDepth = 0;             // nesting of comments being matched
    // Where the comments of the parsed text end, worked out once per parse
    // for the skipper's comment matches. The front ends set it; without it a
    // skipper that meets many "(" in a quoted string or a domain literal
    // scans on from each of them.
    CommentTable* comments = nullptr;
};

// Comments nest; beyond this depth a comment is refused rather than letting
// a run of "(" exhaust the stack.
constexpr int kMaxCommentDepth = 64;

// Skip functions: pass over CFWS (comments and folding white space) or white
// space at state.position. Each returns 1 when position lay before end on
// entry, else 0.
int skipCfws(const char* begin, const char* end, RecogniserState& state);
int skipSpaces(const char* begin, const char* end, RecogniserState& state);

// Address grammar.
int matchAddrSpec(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchLocalPart(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchDomain(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchDotAtom(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchDotAtomText(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchAtext(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchQuotedString(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchQuotedPair(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchDomainLiteral(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchDcontent(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchCfws(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchComment(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchCcontent(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchFws(const char* begin, const char* end, RecogniserState& state, int noOutput);

// Character classes, one character each.
int matchAlpha(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchDigit(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchText(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchDtext(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchNoWsCtl(const char* begin, const char* end, RecogniserState& state, int noOutput);

// Number grammar (time spans): an optional sign, digits with optional
// thousands commas, a fraction and an exponent; then a unit letter.
int matchNumber(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchSign(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchDigits(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchGroupedDigits(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchLetter(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchSpaces(const char* begin, const char* end, RecogniserState& state, int noOutput);
int matchSpace(const char* begin, const char* end, RecogniserState& state, int noOutput);

// Path rule: the whole rest of the input must be printable ASCII (32-126)
// without two "/" in a row. An empty rest does not match.
int matchPath(const char* begin, const char* end, RecogniserState& state, int noOutput);

// Front ends. Return 1 and assign the canonical text (the match with every
// comment and all folding white space removed, letter case kept) to result,
// or return 0 and leave result untouched. end may be null: the text then runs
// to its NUL. wholeInput non-zero requires the whole input to match, with
// comments and folding white space allowed around and within it; 0 accepts
// a matching prefix. Throw std::bad_alloc when the working buffer cannot be
// allocated; the buffer is released on every way out.
int parseAddrSpec(std::string& result, const char* begin, const char* end, int wholeInput);
int parseDomain(std::string& result, const char* begin, const char* end, int wholeInput);

} // namespace mavrosi

#endif // MAVROSI_RECOGNISERS_H
