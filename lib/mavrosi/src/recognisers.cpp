// Grammar recognisers for addresses, domains, numbers and paths.
//
// Every rule follows the same skeleton (see RuleFrame): catch up with begin,
// let the skip function pass over what may precede a token, take a snapshot,
// match, and on failure put the snapshot back. There is no backtracking into
// an alternative once it has matched, and repetitions are greedy.
#include <mavrosi/recognisers.h>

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

using Predicate = bool (*)(unsigned char c);

bool inRange(unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; }

bool isAlpha(unsigned char c) { return inRange(c, 65, 90) || inRange(c, 97, 122); }
bool isDigit(unsigned char c) { return inRange(c, 48, 57); }
bool isNoWsCtl(unsigned char c)
{
    return inRange(c, 1, 8) || c == 11 || c == 12 || inRange(c, 14, 31) || c == 127;
}
bool isAtextSpecial(unsigned char c)
{
    return c == 33 || inRange(c, 35, 39) || c == 42 || c == 43 || c == 45 || c == 47
        || c == 61 || c == 63 || inRange(c, 94, 96) || inRange(c, 123, 126);
}
bool isAtext(unsigned char c) { return isAlpha(c) || isDigit(c) || isAtextSpecial(c); }
bool isText(unsigned char c) { return inRange(c, 1, 9) || c == 11 || c == 12 || inRange(c, 14, 127); }
bool isDtext(unsigned char c) { return isNoWsCtl(c) || inRange(c, 33, 90) || inRange(c, 94, 126); }
bool isQtext(unsigned char c) { return isNoWsCtl(c) || c == 33 || inRange(c, 35, 91) || inRange(c, 93, 127); }
bool isCtext(unsigned char c) { return isNoWsCtl(c) || inRange(c, 33, 39) || inRange(c, 42, 91) || inRange(c, 93, 127); }
bool isWsp(unsigned char c) { return c == ' ' || c == '\t'; }

bool isSignChar(unsigned char c) { return c == '+' || c == '-'; }
bool isCSpace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool startsCfws(unsigned char c) { return isWsp(c) || c == '\r' || c == '('; }

// Where folding white space that starts at p ends, or p when none starts
// there: blanks, each optionally after a CR LF, and a CR LF after the last
// blank. A CR LF with no blank before or after it is not folding white space.
const char* foldingEnd(const char* p, const char* end)
{
    const char* const start = p;
    bool blanks = false;
    for (;;) {
        if (p < end && isWsp(static_cast<unsigned char>(*p))) {
            ++p;
            blanks = true;
            continue;
        }
        if (p + 1 < end && p[0] == '\r' && p[1] == '\n') {
            if (p + 2 < end && isWsp(static_cast<unsigned char>(p[2]))) {
                p += 2;
                continue;
            }
            if (blanks)
                p += 2;
        }
        break;
    }
    return blanks ? p : start;
}

void catchUp(RecogniserState& state, const char* begin)
{
    if (state.position == nullptr || state.position < begin)
        state.position = begin;
}

// Runs the skip function at the current position with skipping switched off
// during the call, so that the rules it uses do not skip recursively.
void runSkipper(const char* end, RecogniserState& state)
{
    // Most characters start nothing the two skip functions pass over; for
    // them the call would change nothing.
    if (state.position < end) {
        const unsigned char c = static_cast<unsigned char>(*state.position);
        if ((state.skipper == skipCfws && !startsCfws(c)) || (state.skipper == skipSpaces && !isCSpace(c)))
            return;
    }
    SkipFunction skipper = state.skipper;
    int inToken = state.inToken;
    state.skipper = nullptr;
    state.inToken = 1;
    skipper(state.position, end, state);
    state.skipper = skipper;
    state.inToken = inToken;
}

class RuleFrame {
public:
    RuleFrame(const char* begin, const char* end, RecogniserState& state, int noOutput)
        : m_end(end), m_state(state), m_noOutput(noOutput)
    {
        catchUp(state, begin);
        if (state.inToken == 0 && state.skipper != nullptr) {
            runSkipper(end, state);
            state.inToken = 0;
        }
        m_started = state.position < end;
        if (m_started) {
            m_snapshot = Snapshot{state.position, state.length, state.inToken, state.commentDepth};
            state.inToken = 1;
        }
    }

    bool started() const { return m_started; }
    bool atEnd() const { return m_state.position >= m_end; }
    bool at(char c) const { return !atEnd() && *m_state.position == c; }
    bool atClass(Predicate p) const
    {
        return !atEnd() && p(static_cast<unsigned char>(*m_state.position));
    }

    void consume()
    {
        if (m_noOutput == 0 && m_state.length + 1 < m_state.capacity)
            m_state.output[m_state.length++] = *m_state.position;
        ++m_state.position;
        if (m_state.skipper != nullptr)
            runSkipper(m_end, m_state);
    }

    bool take(char c)
    {
        if (!at(c))
            return false;
        consume();
        return true;
    }

    int fail()
    {
        m_state.position = m_snapshot.position;
        m_state.length = m_snapshot.length;
        m_state.inToken = m_snapshot.inToken;
        m_state.commentDepth = m_snapshot.commentDepth;
        return 0;
    }

    int succeed()
    {
        if (m_noOutput == 0 && m_state.length < m_state.capacity)
            m_state.output[m_state.length] = '\0';
        return 1;
    }

private:
    const char* m_end;
    RecogniserState& m_state;
    int m_noOutput;
    bool m_started = false;
    // What a rule can change; output, capacity and the table stay, and the
    // skipper is always put back by whoever took it away.
    struct Snapshot {
        const char* position;
        std::size_t length;
        int inToken;
        int commentDepth;
    } m_snapshot{};
};

int matchClass(const char* begin, const char* end, RecogniserState& state, int noOutput,
               Predicate p)
{
    RuleFrame rule(begin, end, state, noOutput);
    if (!rule.started())
        return 0;
    if (!rule.atClass(p))
        return rule.fail();
    rule.consume();
    return rule.succeed();
}

using Rule = int (*)(const char*, const char*, RecogniserState&, int);

// first, or else second (no backtracking into first once it matched).
int matchEither(const char* begin, const char* end, RecogniserState& state, int noOutput,
                Rule first, Rule second)
{
    RuleFrame rule(begin, end, state, noOutput);
    if (!rule.started())
        return 0;
    if (first(state.position, end, state, noOutput) || second(state.position, end, state, noOutput))
        return rule.succeed();
    return rule.fail();
}

// One or more of item, greedily.
int matchOneOrMore(const char* begin, const char* end, RecogniserState& state, int noOutput, Rule item)
{
    RuleFrame rule(begin, end, state, noOutput);
    if (!rule.started())
        return 0;
    if (!item(state.position, end, state, noOutput))
        return rule.fail();
    while (item(state.position, end, state, noOutput)) {
    }
    return rule.succeed();
}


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

// ---- character classes ---------------------------------------------------

int matchAlpha(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchClass(begin, end, state, noOutput, isAlpha);
}

int matchDigit(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchClass(begin, end, state, noOutput, isDigit);
}

int matchText(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchClass(begin, end, state, noOutput, isText);
}

int matchDtext(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchClass(begin, end, state, noOutput, isDtext);
}

int matchNoWsCtl(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchClass(begin, end, state, noOutput, isNoWsCtl);
}

// ---- number grammar ------------------------------------------------------

int matchNumber(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    RuleFrame rule(begin, end, state, noOutput);
    if (!rule.started())
        return 0;
    matchSign(state.position, end, state, noOutput);
    if (matchGroupedDigits(state.position, end, state, noOutput)) {
        if (rule.take('.')) {
            while (matchDigit(state.position, end, state, noOutput)) {
            }
        }
    } else if (rule.take('.')) {
        if (!matchDigits(state.position, end, state, noOutput))
            return rule.fail();
    } else {
        return rule.fail();
    }
    if (rule.take('e') || rule.take('E')) {
        matchSign(state.position, end, state, noOutput);
        if (!matchDigits(state.position, end, state, noOutput))
            return rule.fail();
    }
    return rule.succeed();
}

int matchSign(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchClass(begin, end, state, noOutput, isSignChar);
}

int matchDigits(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchOneOrMore(begin, end, state, noOutput, matchDigit);
}

int matchGroupedDigits(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    RuleFrame rule(begin, end, state, noOutput);
    if (!rule.started())
        return 0;
    bool sawComma = false;
    int groupDigits = 0;
    for (;;) {
        if (rule.atClass(isDigit)) {
            ++groupDigits;
        } else if (rule.at(',')) {
            sawComma = true;
            groupDigits = 0;
        } else {
            break;
        }
        rule.consume();
    }
    if (groupDigits == 0 || (sawComma && groupDigits != 3))
        return rule.fail();
    return rule.succeed();
}

int matchLetter(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchClass(begin, end, state, noOutput, isAlpha);
}

int matchSpaces(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchOneOrMore(begin, end, state, noOutput, matchSpace);
}

int matchSpace(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchClass(begin, end, state, noOutput, isCSpace);
}

// ---- path rule -----------------------------------------------------------

int matchPath(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    RuleFrame rule(begin, end, state, noOutput);
    if (!rule.started())
        return 0;
    char previous = '\0';
    while (!rule.atEnd()) {
        const unsigned char c = static_cast<unsigned char>(*state.position);
        if (c < 32 || c > 126 || (c == '/' && previous == '/'))
            return rule.fail();
        previous = static_cast<char>(c);
        rule.consume();
    }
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
