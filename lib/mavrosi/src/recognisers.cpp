// Grammar recognisers for addresses and domains, the skip functions and
// the front ends; numbers, plain characters and paths are in
// number_recognisers.cpp.
//
// Every rule follows the same skeleton (see RuleFrame): catch up with begin,
// let the skip function pass over what may precede a token, take a snapshot,
// match, and on failure put the snapshot back. There is no backtracking into
// an alternative once it has matched, and repetitions are greedy.
#include <mavrosi/recognisers.h>

#include "rule_frame.h"

#include <orvteli/scope_save.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace mavrosi {

// The skipper runs after every consumed character, and where that character
// is followed by "(" it tries a whole comment from there. Where "(" is plain
// text for the grammar (in a quoted string or a domain literal) that is a
// comment attempt at every one of them, each scanning on to the comment's
// end, so a scan per attempt would make a parse quadratic.
//
// A comment matched with no skipper and no output is a pure function of
// where it starts and how deeply it is nested already: its contents parse
// the same way whatever the depth, any part that fails makes the whole
// comment fail, and the depth only bounds how deeply it may nest. So the
// table keeps, for every position of the parsed text, where a run of comment
// contents starting there stops and how deeply the comments inside that run
// nest. Built once per parse, right to left, it answers every attempt at
// once: the comment at p ends after the ")" where the contents from p + 1
// stop, and matches when depth + its nesting stays below kMaxCommentDepth.
struct CommentTable {
    const char* base = nullptr;   // the parsed text
    const char* end = nullptr;
    bool built = false;
    // Per position, for contents starting there: the offset at which they
    // stop, and the deepest nesting of the comments among them (capped).
    std::vector<std::uint32_t> stop;
    std::vector<std::uint8_t> nesting;
};

namespace {

// Fills the table from the right. C(i) is where the contents loop of a
// comment stops when it starts at i, with the deepest nesting it passed; G(i)
// is the same once a run of folding white space that already holds a blank
// has reached i (where the run ends, the loop goes on with C). A nested
// comment at i continues the loop after its ")" with C; one that fails stops
// the loop at its "(", which then fails every comment around it.
void buildCommentTable(CommentTable& table)
{
    const unsigned char* text = reinterpret_cast<const unsigned char*>(table.base);
    const std::size_t n = static_cast<std::size_t>(table.end - table.base);
    table.stop.assign(n + 1, 0);
    table.nesting.assign(n + 1, 0);
    table.stop[n] = static_cast<std::uint32_t>(n);

    struct Stop {
        std::uint32_t at;
        std::uint8_t nesting;
    };
    auto contents = [&](std::size_t i) { return Stop{table.stop[i], table.nesting[i]}; };
    // G for the three positions after i, indexed by position modulo 4.
    Stop afterBlank[4];
    afterBlank[n % 4] = contents(n);
    constexpr std::uint8_t kCap = static_cast<std::uint8_t>(kMaxCommentDepth);

    for (std::size_t i = n; i-- > 0;) {
        const unsigned char c = text[i];
        Stop here{static_cast<std::uint32_t>(i), 0};    // C(i): stops at i unless
        Stop blank{static_cast<std::uint32_t>(i), 0};   // G(i): set below
        bool blankIsHere = true;                       // G(i) = C(i)
        if (isCtext(c)) {
            here = contents(i + 1);
        } else if (c == '\\') {
            if (i + 1 < n && isText(text[i + 1]))
                here = contents(i + 2);
        } else if (c == '(') {
            const std::uint32_t close = table.stop[i + 1];
            if (close < n && text[close] == ')') {
                const std::uint8_t inner
                    = table.nesting[i + 1] < kCap ? static_cast<std::uint8_t>(table.nesting[i + 1] + 1) : kCap;
                here = contents(close + 1);
                here.nesting = std::max(here.nesting, inner);
            }
        } else if (isWsp(c)) {
            here = afterBlank[(i + 1) % 4];
            blank = here;
            blankIsHere = false;
        } else if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
            if (i + 2 < n && isWsp(text[i + 2])) {
                here = afterBlank[(i + 3) % 4];
                blank = here;
            } else {
                blank = contents(i + 2);   // a break after blanks ends the run
            }
            blankIsHere = false;
        }
        table.stop[i] = here.at;
        table.nesting[i] = here.nesting;
        afterBlank[i % 4] = blankIsHere ? here : blank;
    }
    table.built = true;
}

enum class TableAnswer { NotCovered, Matched, Refused };

// The comment at state.position, nested depth deep, by the table.
TableAnswer commentByTable(const char* end, RecogniserState& state)
{
    CommentTable* table = state.comments;
    if (table == nullptr || end != table->end || state.position < table->base || state.position >= end)
        return TableAnswer::NotCovered;
    if (!table->built)
        buildCommentTable(*table);
    const std::size_t at = static_cast<std::size_t>(state.position - table->base);
    if (table->base[at] != '(')
        return TableAnswer::Refused;
    const std::uint32_t close = table->stop[at + 1];
    if (close >= static_cast<std::size_t>(end - table->base) || table->base[close] != ')'
        || state.commentDepth + table->nesting[at + 1] >= kMaxCommentDepth)
        return TableAnswer::Refused;
    state.position = table->base + close + 1;
    state.inToken = 1;
    return TableAnswer::Matched;
}

int parseWith(Rule top, std::string& result, const char* begin, const char* end,
              int wholeInput)
{
    if (end == nullptr)
        end = begin + std::strlen(begin);
    if (begin >= end)
        return 0;

    RecogniserState state{};
    if (wholeInput != 0)
        state.skipper = skipCfws;
    CommentTable comments;
    if (static_cast<std::size_t>(end - begin) < UINT32_MAX) {
        comments.base = begin;
        comments.end = end;
        state.comments = &comments;
    }

    // The canonical text is never longer than the input.
    const std::size_t capacity = static_cast<std::size_t>(end - begin) + 1;
    char* buffer = static_cast<char*>(std::malloc(capacity));
    if (buffer == nullptr)
        throw std::bad_alloc();
    orvteli::malloc_scope_save<char> guard(&buffer);
    state.output = buffer;
    state.capacity = capacity;

    if (!top(begin, end, state, 0))
        return 0;
    if (wholeInput != 0) {
        skipCfws(state.position, end, state);
        if (state.position != end)
            return 0;
    }
    result.assign(buffer, state.length);
    return 1;
}

} // namespace

// ---- skip functions ------------------------------------------------------

int skipCfws(const char* begin, const char* end, RecogniserState& state)
{
    // Passes over what matchCfws, with no skipper and no output, would match
    // at each step until it no longer matches: one greedy run of folding
    // white space and comments. Written out, as the skipper runs after every
    // consumed character.
    catchUp(state, begin);
    if (!(state.position < end))
        return 0;
    SkipFunction skipper = state.skipper;
    state.skipper = nullptr;
    bool skipped = false;
    while (state.position < end) {
        const char* folded = foldingEnd(state.position, end);
        if (folded != state.position) {
            state.position = folded;
        } else if (*state.position != '(' || !matchComment(state.position, end, state, 1)) {
            break;
        }
        skipped = true;
    }
    if (skipped)
        state.inToken = 1;
    state.skipper = skipper;
    return 1;
}

int skipSpaces(const char* begin, const char* end, RecogniserState& state)
{
    // The same over matchSpaces: one run of white space.
    catchUp(state, begin);
    if (!(state.position < end))
        return 0;
    const char* const start = state.position;
    while (state.position < end && isCSpace(static_cast<unsigned char>(*state.position)))
        ++state.position;
    if (state.position != start)
        state.inToken = 1;
    return 1;
}

// ---- address grammar -----------------------------------------------------

int matchAddrSpec(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    RuleFrame rule(begin, end, state, noOutput);
    if (!rule.started())
        return 0;
    if (!matchLocalPart(state.position, end, state, noOutput))
        return rule.fail();
    if (!rule.take('@'))
        return rule.fail();
    if (!matchDomain(state.position, end, state, noOutput))
        return rule.fail();
    return rule.succeed();
}

int matchLocalPart(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchEither(begin, end, state, noOutput, matchDotAtom, matchQuotedString);
}

int matchDomain(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchEither(begin, end, state, noOutput, matchDotAtom, matchDomainLiteral);
}

int matchDotAtom(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    RuleFrame rule(begin, end, state, noOutput);
    if (!rule.started())
        return 0;
    matchCfws(state.position, end, state, 1);
    if (!matchDotAtomText(state.position, end, state, noOutput))
        return rule.fail();
    matchCfws(state.position, end, state, 1);
    return rule.succeed();
}

int matchDotAtomText(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    RuleFrame rule(begin, end, state, noOutput);
    if (!rule.started())
        return 0;
    if (!matchAtext(state.position, end, state, noOutput))
        return rule.fail();
    while (matchAtext(state.position, end, state, noOutput)) {
    }
    while (rule.take('.')) {
        if (!matchAtext(state.position, end, state, noOutput))
            return rule.fail();
        while (matchAtext(state.position, end, state, noOutput)) {
        }
    }
    return rule.succeed();
}

int matchAtext(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchClass(begin, end, state, noOutput, isAtext);
}

int matchQuotedString(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    RuleFrame rule(begin, end, state, noOutput);
    if (!rule.started())
        return 0;
    matchCfws(state.position, end, state, 1);
    if (!rule.take('"'))
        return rule.fail();
    for (;;) {
        if (rule.atClass(isQtext))
            rule.consume();
        else if (!matchQuotedPair(state.position, end, state, noOutput)
                 && !matchFws(state.position, end, state, noOutput))
            break;
    }
    if (!rule.take('"'))
        return rule.fail();
    matchCfws(state.position, end, state, 1);
    return rule.succeed();
}

int matchQuotedPair(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    RuleFrame rule(begin, end, state, noOutput);
    if (!rule.started())
        return 0;
    if (!rule.take('\\'))
        return rule.fail();
    if (!matchText(state.position, end, state, noOutput))
        return rule.fail();
    return rule.succeed();
}

int matchDomainLiteral(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    RuleFrame rule(begin, end, state, noOutput);
    if (!rule.started())
        return 0;
    matchCfws(state.position, end, state, noOutput);
    if (!rule.take('['))
        return rule.fail();
    int items = 0;
    for (;;) {
        // An item that starts with a dtext character is that character: no
        // white space can come first, and matchDcontent takes it as
        // matchDtext would, terminating NUL included.
        if (rule.atClass(isDtext)) {
            rule.consume();
            rule.succeed();
            ++items;
            continue;
        }
        RecogniserState mark = state;
        matchFws(state.position, end, state, noOutput);
        if (!matchDcontent(state.position, end, state, noOutput)) {
            state = mark;
            break;
        }
        ++items;
    }
    if (items == 0)
        return rule.fail();
    matchFws(state.position, end, state, noOutput);
    if (!rule.take(']'))
        return rule.fail();
    matchCfws(state.position, end, state, noOutput);
    return rule.succeed();
}

int matchDcontent(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchEither(begin, end, state, noOutput, matchDtext, matchQuotedPair);
}

int matchCfws(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    RuleFrame rule(begin, end, state, noOutput);
    if (!rule.started())
        return 0;
    int items = 0;
    while (matchFws(state.position, end, state, noOutput)
           || matchComment(state.position, end, state, noOutput))
        ++items;
    if (items == 0)
        return rule.fail();
    return rule.succeed();
}

int matchComment(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    // Only the skipper's kind of match (no skipper, no output) is a pure
    // function of where it starts; see CommentTable.
    if (state.skipper == nullptr && noOutput != 0) {
        catchUp(state, begin);
        if (state.position >= end)
            return 0;
        const TableAnswer answer = commentByTable(end, state);
        if (answer != TableAnswer::NotCovered)
            return answer == TableAnswer::Matched ? 1 : 0;
    }
    RuleFrame rule(begin, end, state, noOutput);
    if (!rule.started())
        return 0;
    // Nesting is recursive; a bound keeps hostile input from exhausting the
    // stack. The snapshot restores the depth when the rule fails.
    if (state.commentDepth >= kMaxCommentDepth)
        return rule.fail();
    ++state.commentDepth;
    if (!rule.take('('))
        return rule.fail();
    for (;;) {
        // A ctext character as matchCcontent takes it, without its frame.
        if (rule.atClass(isCtext)) {
            rule.consume();
            rule.succeed();
            continue;
        }
        if (!matchCcontent(state.position, end, state, noOutput)
            && !matchFws(state.position, end, state, noOutput))
            break;
    }
    if (!rule.take(')'))
        return rule.fail();
    --state.commentDepth;
    return rule.succeed();
}

int matchCcontent(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    RuleFrame rule(begin, end, state, noOutput);
    if (!rule.started())
        return 0;
    if (rule.atClass(isCtext)) {
        rule.consume();
        return rule.succeed();
    }
    if (matchQuotedPair(state.position, end, state, noOutput)
        || matchComment(state.position, end, state, noOutput))
        return rule.succeed();
    return rule.fail();
}

int matchFws(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    RuleFrame rule(begin, end, state, noOutput);
    if (!rule.started())
        return 0;
    if (state.skipper == nullptr) {
        // Nothing runs between the characters: take the run in one step.
        const char* run = foldingEnd(state.position, end);
        if (run == state.position)
            return rule.fail();
        while (state.position < run)
            rule.consume();
        return rule.succeed();
    }
    int blanks = 0;
    for (;;) {
        if (rule.atClass(isWsp)) {
            rule.consume();
            ++blanks;
            continue;
        }
        if (rule.at('\r') && state.position + 1 < end && state.position[1] == '\n') {
            RecogniserState mark = state;
            rule.consume();
            rule.consume();
            if (rule.atClass(isWsp))
                continue;
            // A line break that ends the run belongs to it only when white
            // space came before it.
            if (blanks == 0)
                state = mark;
        }
        break;
    }
    if (blanks == 0)
        return rule.fail();
    return rule.succeed();
}

// ---- front ends ----------------------------------------------------------

namespace {

// Whether [begin, end) is a dot-atom with nothing else in it: atext runs
// joined by single dots. Such text holds no white space, comment, quote or
// bracket, so the skipper never moves and the grammar's whole-input answer
// is the text itself; any other text goes through the grammar.
bool isPlainDotAtom(const char* begin, const char* end)
{
    if (begin >= end || *begin == '.' || end[-1] == '.')
        return false;
    for (const char* p = begin; p < end; ++p) {
        if (*p == '.') {
            if (p[1] == '.')
                return false;
        } else if (!isAtext(static_cast<unsigned char>(*p))) {
            return false;
        }
    }
    return true;
}

} // namespace

int parseAddrSpec(std::string& result, const char* begin, const char* end, int wholeInput)
{
    if (end == nullptr && begin != nullptr)
        end = begin + std::strlen(begin);
    if (wholeInput != 0 && begin != nullptr && begin < end) {
        const char* at = static_cast<const char*>(std::memchr(begin, '@', static_cast<std::size_t>(end - begin)));
        if (at != nullptr && isPlainDotAtom(begin, at) && isPlainDotAtom(at + 1, end)) {
            result.assign(begin, end);
            return 1;
        }
    }
    return parseWith(matchAddrSpec, result, begin, end, wholeInput);
}

int parseDomain(std::string& result, const char* begin, const char* end, int wholeInput)
{
    if (end == nullptr && begin != nullptr)
        end = begin + std::strlen(begin);
    if (wholeInput != 0 && isPlainDotAtom(begin, end)) {
        result.assign(begin, end);
        return 1;
    }
    return parseWith(matchDomain, result, begin, end, wholeInput);
}

} // namespace mavrosi
