// Grammar recognisers for addresses, domains, numbers and paths.
//
// Every rule follows the same skeleton (see RuleFrame): catch up with begin,
// let the skip function pass over what may precede a token, take a snapshot,
// match, and on failure put the snapshot back. There is no backtracking into
// an alternative once it has matched, and repetitions are greedy.
#include <mavrosi/recognisers.h>

#include <orvteli/scope_save.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mavrosi {

// The skipper runs after every consumed character, and where that character
// is followed by "(" it matches a whole comment from there; on a comment full
// of quoted pairs such as "(\\(\\(..." it would scan to the end once per
// pair. Comment contents matched with no skipper and no output depend only on
// where they start and how deep they are nested, so where such a run of
// contents ends is remembered per (start, depth): every later scan that
// reaches a remembered start jumps to its end, and a parse stays linear.
struct CommentMemo {
    struct KeyHash {
        std::size_t operator()(const std::pair<const char*, int>& k) const
        {
            return std::hash<const void*>()(k.first) ^ (static_cast<std::size_t>(k.second) * 0x9E3779B97F4A7C15ull);
        }
    };
    std::unordered_map<std::pair<const char*, int>, const char*, KeyHash> contentEnd;
};

namespace {

using Predicate = bool (*)(unsigned char c);

void catchUp(RecogniserState& state, const char* begin)
{
    if (state.position == nullptr || state.position < begin)
        state.position = begin;
}

// Runs the skip function at the current position with skipping switched off
// during the call, so that the rules it uses do not skip recursively.
void runSkipper(const char* end, RecogniserState& state)
{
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
            m_snapshot = state;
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
        m_state = m_snapshot;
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
    RecogniserState m_snapshot{};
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

int skipWith(const char* begin, const char* end, RecogniserState& state, Rule rule)
{
    catchUp(state, begin);
    if (!(state.position < end))
        return 0;
    SkipFunction skipper = state.skipper;
    state.skipper = nullptr;
    while (state.position < end && rule(state.position, end, state, 1)) {
    }
    state.skipper = skipper;
    return 1;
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
    CommentMemo memo;
    state.commentMemo = &memo;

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
    return skipWith(begin, end, state, matchCfws);
}

int skipSpaces(const char* begin, const char* end, RecogniserState& state)
{
    return skipWith(begin, end, state, matchSpaces);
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
    // Only the skipper's own matches (no skipper, no output) are pure enough
    // to be remembered; see CommentMemo.
    CommentMemo* memo = state.skipper == nullptr && noOutput != 0 ? state.commentMemo : nullptr;
    std::vector<const char*> starts;
    for (;;) {
        if (memo != nullptr) {
            auto known = memo->contentEnd.find({state.position, state.commentDepth});
            if (known != memo->contentEnd.end()) {
                state.position = known->second;
                break;
            }
            starts.push_back(state.position);
        }
        if (!matchCcontent(state.position, end, state, noOutput)
            && !matchFws(state.position, end, state, noOutput))
            break;
    }
    for (const char* start : starts)
        memo->contentEnd[{start, state.commentDepth}] = state.position;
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
