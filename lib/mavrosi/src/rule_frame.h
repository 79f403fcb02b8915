// The skeleton every grammar rule of the recognisers follows: the character
// classes, folding white space, the skipper's run and RuleFrame, with the
// rules built from a class, from one of two rules and from a repetition.
#ifndef MAVROSI_RULE_FRAME_H
#define MAVROSI_RULE_FRAME_H

#include <mavrosi/recognisers.h>

#include <cstddef>

namespace mavrosi {

namespace {


using Predicate = bool (*)(unsigned char c);

inline bool inRange(unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; }

inline bool isAlpha(unsigned char c) { return inRange(c, 65, 90) || inRange(c, 97, 122); }
inline bool isDigit(unsigned char c) { return inRange(c, 48, 57); }
inline bool isNoWsCtl(unsigned char c)
{
    return inRange(c, 1, 8) || c == 11 || c == 12 || inRange(c, 14, 31) || c == 127;
}
inline bool isAtextSpecial(unsigned char c)
{
    return c == 33 || inRange(c, 35, 39) || c == 42 || c == 43 || c == 45 || c == 47
        || c == 61 || c == 63 || inRange(c, 94, 96) || inRange(c, 123, 126);
}
inline bool isAtext(unsigned char c) { return isAlpha(c) || isDigit(c) || isAtextSpecial(c); }
inline bool isText(unsigned char c) { return inRange(c, 1, 9) || c == 11 || c == 12 || inRange(c, 14, 127); }
inline bool isDtext(unsigned char c) { return isNoWsCtl(c) || inRange(c, 33, 90) || inRange(c, 94, 126); }
inline bool isQtext(unsigned char c) { return isNoWsCtl(c) || c == 33 || inRange(c, 35, 91) || inRange(c, 93, 127); }
inline bool isCtext(unsigned char c) { return isNoWsCtl(c) || inRange(c, 33, 39) || inRange(c, 42, 91) || inRange(c, 93, 127); }
inline bool isWsp(unsigned char c) { return c == ' ' || c == '\t'; }

inline bool isSignChar(unsigned char c) { return c == '+' || c == '-'; }
inline bool isCSpace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool startsCfws(unsigned char c) { return isWsp(c) || c == '\r' || c == '('; }

// Where folding white space that starts at p ends, or p when none starts
// there: blanks, each optionally after a CR LF, and a CR LF after the last
// blank. A CR LF with no blank before or after it is not folding white space.
inline const char* foldingEnd(const char* p, const char* end)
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

inline void catchUp(RecogniserState& state, const char* begin)
{
    if (state.position == nullptr || state.position < begin)
        state.position = begin;
}

// Runs the skip function at the current position with skipping switched off
// during the call, so that the rules it uses do not skip recursively.
inline void runSkipper(const char* end, RecogniserState& state)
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

inline int matchClass(const char* begin, const char* end, RecogniserState& state, int noOutput,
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
inline int matchEither(const char* begin, const char* end, RecogniserState& state, int noOutput,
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
inline int matchOneOrMore(const char* begin, const char* end, RecogniserState& state, int noOutput, Rule item)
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
} // namespace

} // namespace mavrosi

#endif // MAVROSI_RULE_FRAME_H
