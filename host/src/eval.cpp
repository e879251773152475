// PyRun_StringFlags for Py_eval_input: the expressions that breakpoint conditions and
// similar one-liners are written in. The text is tokenised and parsed completely before
// anything is evaluated, as the real compiler does, so a syntax error never runs half an
// expression. Evaluation walks the tree with the host's own C API, so that every
// comparison, attribute and call behaves exactly as it does for the rest of the host.
#include "internal.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Goes into each syntax error the parser reports, so those errors look the same whichever entry
// point received the text.
const char kFilename[] = "<string>";

// ============================================================== tokens

enum class Tk { Name, Number, String, Op, Newline, Indent, End, Error };

struct Token {
    Tk kind = Tk::End;
    std::string text;  // Name/Op/Number: spelling; String: the value; Error: message
    int line = 0;
    size_t line_start = 0;  // byte offset of the token's line, for the error text
    int endcol = 0;         // column just past the token
    // The real tokenizer reads one character past a name, number or operator; when that
    // read hits the end of the text, a parse error on that token is reported as
    // "unexpected EOF while parsing" (on the first line).
    bool eof_seen = false;
};

// Keywords reach the parser as Name tokens, so this list is what separates them from identifiers.
// None, True and False are not in it: they parse as plain names and are looked up through the
// scopes like any other.
bool is_keyword(const std::string &s) {
    static const char *const kw[] = {"and",    "assert", "break",  "class", "continue", "def",
                                     "del",    "elif",   "else",   "except", "exec",    "finally",
                                     "for",    "from",   "global", "if",    "import",   "in",
                                     "is",     "lambda", "not",    "or",    "pass",     "print",
                                     "raise",  "return", "try",    "while", "yield"};
    for (const char *k : kw)
        if (s == k) return true;
    return false;
}

// Turns the whole text into a token list in one pass. The list ends with exactly one End or one
// Error token, and the parser depends on this: its look-ahead clamps to the last token. A lexical
// error does not raise anything here; it is stored as an Error token, so a syntax error earlier in
// the text is still the one reported.
class Lexer {
public:
    explicit Lexer(const char *src) : s_(src), n_(strlen(src)) {}

    std::vector<Token> run() {
        for (;;) {
            // Indentation matters just at the start of a logical line. Inside brackets depth_ is
            // above zero, so leading blanks there fall through to the ordinary whitespace skip and
            // give no Indent token.
            if (at_bol_ && depth_ == 0) {
                // The scan uses a separate index because i_ must keep pointing at the start of the
                // blanks until it is known whether the line is blank, a comment or indented code.
                size_t j = i_;
                while (j < n_ && (s_[j] == ' ' || s_[j] == '\t' || s_[j] == '\f')) j++;
                if (j < n_ && s_[j] == '#') {  // a comment line is blank, even the last one
                    while (j < n_ && s_[j] != '\n' && s_[j] != '\r') j++;
                    // With nothing after the comment there is no newline to consume, so the loop
                    // ends here and the End token follows directly.
                    if (j >= n_) {
                        i_ = j;
                        break;
                    }
                }
                // A blank line gives no Newline token and leaves at_bol_ set, so the next line is
                // examined from its beginning again.
                if (j < n_ && (s_[j] == '\n' || s_[j] == '\r')) {  // blank line
                    i_ = j;
                    eat_newline();
                    continue;
                }
                at_bol_ = false;
                // An expression never starts with blanks, so any indentation becomes a token that
                // the grammar rejects. For " 1" the Indent token covers column 1 and leads to
                // "unexpected indent"; for a text of blanks alone, eof_seen turns it into
                // "unexpected EOF while parsing".
                if (j > i_) {
                    Token t = make(Tk::Indent, i_);
                    t.endcol = int(j - line_start_);
                    t.eof_seen = (j >= n_);
                    out_.push_back(t);
                }
                i_ = j;
            }
            if (i_ >= n_) break;
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\f') {
                i_++;
                continue;
            }
            // The newline that ends the comment is left in place, so the branch below still sees
            // it and can emit a Newline token.
            if (c == '#') {
                while (i_ < n_ && s_[i_] != '\n' && s_[i_] != '\r') i_++;
                continue;
            }
            // A backslash joins lines if "\n" or "\r\n" follows directly. at_bol_ stays false, so
            // the blanks that start the joined line are not taken for indentation.
            if (c == '\\') {
                size_t j = i_ + 1;
                if (j < n_ && s_[j] == '\r') j++;
                if (j < n_ && s_[j] == '\n') {
                    i_ = j + 1;
                    line_++;
                    line_start_ = i_;
                    continue;
                }
                return fail("unexpected character after line continuation character", i_);
            }
            if (c == '\n' || c == '\r') {
                // Within brackets a newline is plain whitespace: "(1,\n2)" gives no Newline token,
                // and the tuple parses as if it stood on one line.
                if (depth_ == 0) {
                    Token t = make(Tk::Newline, i_);
                    t.endcol = int(i_ + 1 - line_start_);
                    out_.push_back(t);
                    at_bol_ = true;
                }
                eat_newline();
                continue;
            }
            // The prefix test must come before the word is pushed: r"x" is one String token,
            // whereas r followed by anything but a quote is the name r. A word such as "ab" before
            // a quote is not a prefix and stays a name, with the string as the next token.
            if (isalpha((unsigned char)c) || c == '_') {
                size_t j = i_;
                while (j < n_ && (isalnum((unsigned char)s_[j]) || s_[j] == '_')) j++;
                std::string word(s_ + i_, j - i_);
                if (j < n_ && (s_[j] == '\'' || s_[j] == '"') && is_string_prefix(word)) {
                    if (!string_token(j, word)) return out_;
                    continue;
                }
                push(Tk::Name, i_, j, word);
                continue;
            }
            // A dot starts a number when a digit follows, as in ".5". Otherwise it falls through
            // to op_token() and becomes the attribute operator.
            if (isdigit((unsigned char)c) || (c == '.' && i_ + 1 < n_ && isdigit((unsigned char)s_[i_ + 1]))) {
                if (!number_token()) return out_;
                continue;
            }
            if (c == '\'' || c == '"') {
                if (!string_token(i_, "")) return out_;
                continue;
            }
            op_token();
        }
        Token end = make(Tk::End, i_);
        // The line of the end: the last line that was read (0 for an empty text).
        end.line = (n_ == 0) ? 0 : ((s_[n_ - 1] == '\n' || s_[n_ - 1] == '\r') ? line_ - 1 : line_);
        end.line_start = last_line_start();
        end.endcol = int(n_ - end.line_start);
        end.eof_seen = true;
        out_.push_back(end);
        return out_;
    }

private:
    // Borrowed: the text must stay alive and unchanged while run() works. The tokens copy their
    // spelling and refer to the text by offset.
    const char *s_;
    size_t n_;
    size_t i_ = 0;
    int line_ = 1;
    // Must move together with line_ whenever a newline is consumed, in whatever branch, because
    // all columns are computed as an offset from it.
    size_t line_start_ = 0;
    // Count of open brackets. It does not check that the kinds match; "(]" brings it back to zero,
    // and the mismatch is left for the parser to reject.
    int depth_ = 0;
    bool at_bol_ = true;
    std::vector<Token> out_;

    Token make(Tk kind, size_t start) const {
        Token t;
        t.kind = kind;
        t.line = line_;
        t.line_start = line_start_;
        t.endcol = int(start - line_start_);
        return t;
    }
    // Adds a token for the range [start, end) and moves the read position to its end, so callers
    // must not advance i_ themselves. eof_seen is set when the token touches the end of the text.
    void push(Tk kind, size_t start, size_t end, std::string text) {
        Token t = make(kind, start);
        t.text = std::move(text);
        t.endcol = int(end - line_start_);
        t.eof_seen = (end >= n_);
        out_.push_back(std::move(t));
        i_ = end;
    }
    // Ends the list with an Error token whose column is one past the offending offset. Callers
    // must stop scanning straight after it, because the parser expects nothing behind an Error
    // token.
    std::vector<Token> &fail(const char *msg, size_t at) {
        Token t = make(Tk::Error, at);
        t.text = msg;
        t.endcol = int(at - line_start_) + 1;
        out_.push_back(t);
        return out_;
    }
    // Finds where the last line with text begins, stepping over one final line ending first. For
    // "a\r\n" the index goes from 2 to 1 for the CRLF pair and then to 0, which is the start of
    // the line.
    size_t last_line_start() const {
        if (n_ == 0) return 0;
        size_t k = n_ - 1;
        if (s_[k] == '\n' && k > 0 && s_[k - 1] == '\r') k--;
        if (s_[k] == '\n' || s_[k] == '\r') {
            if (k == 0) return 0;
            k--;
        }
        while (k > 0 && s_[k - 1] != '\n' && s_[k - 1] != '\r') k--;
        return k;
    }
    // Counts "\r\n" as one line ending and a lone "\r" or "\n" as one too. The caller guarantees
    // that i_ stands on one of them.
    void eat_newline() {
        if (s_[i_] == '\r' && i_ + 1 < n_ && s_[i_ + 1] == '\n') i_++;
        i_++;
        line_++;
        line_start_ = i_;
    }
    // Accepts r, u and ur in either case, but not ru. The u has no further effect in
    // string_token(): the literal's value is a plain byte string.
    static bool is_string_prefix(const std::string &w) {
        if (w.size() == 1) return strchr("rRuU", w[0]) != nullptr;
        if (w.size() == 2) return strchr("uU", w[0]) && strchr("rR", w[1]);
        return false;
    }

    // Scans one number and leaves its conversion to Parser::number(). It returns false after
    // storing an Error token, in which case run() must stop. A letter right after the digits is
    // not an error here: "1if" gives the number 1 and then the word if.
    bool number_token() {
        size_t start = i_, j = i_;
        bool is_float = false;
        auto digits = [&](size_t k) {
            while (k < n_ && isdigit((unsigned char)s_[k])) k++;
            return k;
        };
        if (s_[j] == '0' && j + 1 < n_ && (s_[j + 1] == 'x' || s_[j + 1] == 'X')) {
            j += 2;
            size_t h = j;
            while (j < n_ && isxdigit((unsigned char)s_[j])) j++;
            // "0x" needs at least one hex digit after it.
            if (j == h) {
                fail("invalid token", j);
                return false;
            }
        } else {
            bool octal_bad = false;
            // A leading zero means octal unless a dot follows directly. A digit 8 or 9 is not
            // refused yet, because the text may still turn out to be a float: "09.5" is valid,
            // while "09" becomes an "invalid token" further down.
            if (s_[j] == '0' && !(j + 1 < n_ && s_[j + 1] == '.')) {
                j++;
                while (j < n_ && s_[j] >= '0' && s_[j] < '8') j++;
                if (j < n_ && isdigit((unsigned char)s_[j])) {
                    octal_bad = true;
                    j = digits(j);
                }
            } else {
                j = digits(j);
            }
            if (j < n_ && s_[j] == '.') {
                is_float = true;
                j = digits(j + 1);
            }
            if (j < n_ && (s_[j] == 'e' || s_[j] == 'E')) {
                size_t k = j + 1;
                // An exponent needs a digit after its optional sign, so "1e" and "1e+" end in an
                // error and are not split into the number 1 and a name.
                if (k < n_ && (s_[k] == '+' || s_[k] == '-')) k++;
                if (k >= n_ || !isdigit((unsigned char)s_[k])) {
                    fail("invalid token", k);
                    return false;
                }
                is_float = true;
                j = digits(k);
            }
            if (octal_bad && !is_float) {
                fail("invalid token", j);
                return false;
            }
        }
        // The long suffix belongs to integers. After a float such as "1.5" an L is left for the
        // next token, and the parser then finds two operands in a row.
        if (!is_float && j < n_ && (s_[j] == 'l' || s_[j] == 'L')) j++;
        push(Tk::Number, start, j, std::string(s_ + start, j - start));
        return true;
    }

    // Decodes one literal that starts with the quote at q; i_ still points at the prefix and moves
    // only on success. The token's text is the finished value, so the parser can join neighbouring
    // literals by appending. The token is placed on the line where the string ends, which for a
    // triple-quoted string can lie below its start.
    bool string_token(size_t q, const std::string &prefix) {
        bool raw = prefix.find_first_of("rR") != std::string::npos;
        char quote = s_[q];
        // Two quotes not followed by a third are an empty string: the scan begins at q + 1, meets
        // the closing quote at once and stops with an empty value.
        bool triple = (q + 2 < n_ && s_[q + 1] == quote && s_[q + 2] == quote);
        size_t j = q + (triple ? 3 : 1);
        // Kept because a string that is never closed is reported on the line where it opened,
        // although the scan has by then counted every line up to the end of the text.
        int line0 = line_;
        size_t line_start0 = line_start_;
        std::string val;
        for (;;) {
            if (j >= n_) {
                line_ = line0;
                line_start_ = line_start0;
                fail(triple ? "EOF while scanning triple-quoted string" : "EOL while scanning single-quoted string", j);
                return false;
            }
            char c = s_[j];
            if (c == quote) {
                if (!triple) {
                    j++;
                    break;
                }
                // One or two quotes inside a triple-quoted string are content. Just three in a row
                // close it.
                if (j + 2 < n_ && s_[j + 1] == quote && s_[j + 2] == quote) {
                    j += 3;
                    break;
                }
                val += c;
                j++;
                continue;
            }
            if (c == '\n' || c == '\r') {
                if (!triple) {
                    fail("EOL while scanning single-quoted string", j);
                    return false;
                }
                // Line endings inside a triple-quoted string are normalised: "\r\n" and a lone
                // "\r" both contribute a single "\n" to the value.
                val += '\n';
                if (c == '\r' && j + 1 < n_ && s_[j + 1] == '\n') j++;
                j++;
                line_++;
                line_start_ = j;
                continue;
            }
            if (c != '\\') {
                val += c;
                j++;
                continue;
            }
            // A backslash: in a raw string it stays, but still protects the next char.
            if (j + 1 >= n_) {
                j++;
                continue;  // reported as unterminated above
            }
            char e = s_[j + 1];
            // A raw string keeps the backslash and the character after it. The pair is consumed
            // together, so r'\'' does not end at the middle quote; its value is a backslash and a
            // quote.
            if (raw) {
                val += c;
                if (e == '\n' || e == '\r') {  // continues even a single-quoted raw string
                    val += '\n';
                    j += (e == '\r' && j + 2 < n_ && s_[j + 2] == '\n') ? 3 : 2;
                    line_++;
                    line_start_ = j;
                } else {
                    val += e;
                    j += 2;
                }
                continue;
            }
            j += 2;
            switch (e) {
            // A backslash before a line ending continues the string on the next line and adds
            // nothing to the value, but the line counters still have to move.
            case '\n':
            case '\r':
                if (e == '\r' && j < n_ && s_[j] == '\n') j++;
                line_++;
                line_start_ = j;
                break;
            case '\\': val += '\\'; break;
            case '\'': val += '\''; break;
            case '"': val += '"'; break;
            case 'a': val += '\a'; break;
            case 'b': val += '\b'; break;
            case 'f': val += '\f'; break;
            case 'n': val += '\n'; break;
            case 'r': val += '\r'; break;
            case 't': val += '\t'; break;
            case 'v': val += '\v'; break;
            // Needs two hex digits and takes no more than two: "\x41" gives 4 * 16 + 1 = 65, the
            // letter A, and in "\x412" the 2 is an ordinary character.
            case 'x': {
                int v = 0, k = 0;
                while (k < 2 && j < n_ && isxdigit((unsigned char)s_[j])) {
                    char h = s_[j++];
                    v = v * 16 + (isdigit((unsigned char)h) ? h - '0' : (tolower(h) - 'a' + 10));
                    k++;
                }
                if (k < 2) {
                    fail("invalid \\x escape", j);
                    return false;
                }
                val += char(v);
                break;
            }
            default:
                // Takes one to three octal digits: "\101" runs through 1, 8 and 65 and gives A.
                // Three digits can exceed a byte, so the value is masked: "\777" is 511 and
                // becomes 255.
                if (e >= '0' && e <= '7') {
                    int v = e - '0', k = 1;
                    while (k < 3 && j < n_ && s_[j] >= '0' && s_[j] <= '7') {
                        v = v * 8 + (s_[j++] - '0');
                        k++;
                    }
                    val += char(v & 0xff);
                } else {
                    val += '\\';
                    val += e;
                }
            }
        }
        Token t;
        t.kind = Tk::String;
        t.text = std::move(val);
        t.line = line_;
        t.line_start = line_start_;
        t.endcol = int(j - line_start_);
        // An empty '' is told from a triple quote by reading one more character.
        t.eof_seen = (!triple && j == q + 2 && j >= n_);
        out_.push_back(std::move(t));
        i_ = j;
        return true;
    }

    // Handles whatever no other branch took. A character that is no operator at all, such as "$"
    // or "?", also becomes a one-character Op; no grammar rule accepts it, so the parser reports
    // it as invalid syntax.
    void op_token() {
        static const char *const three[] = {"**=", "//=", ">>=", "<<="};
        static const char *const two[] = {"**", "//", "<<", ">>", "<=", ">=", "==", "!=", "<>",
                                          "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="};
        size_t len = 1;
        for (const char *t : three)
            if (i_ + 3 <= n_ && strncmp(s_ + i_, t, 3) == 0) len = 3;
        // The longest spelling wins. The two-character list is tried only when no three-character
        // one matched, otherwise "**=" would be cut down to "**".
        if (len == 1)
            for (const char *t : two)
                if (i_ + 2 <= n_ && strncmp(s_ + i_, t, 2) == 0) len = 2;
        char c = s_[i_];
        if (len == 1) {
            // A closing bracket without an opening one must not take the depth below zero, or
            // later newlines would no longer be seen as being at depth zero.
            if (c == '(' || c == '[' || c == '{') depth_++;
            if ((c == ')' || c == ']' || c == '}') && depth_ > 0) depth_--;
        }
        push(Tk::Op, i_, i_ + len, std::string(s_ + i_, len));
        // Reading past a one- or two-character operator is what the real tokenizer does.
        out_.back().eof_seen = (i_ >= n_);
    }
};

// ============================================================== syntax tree

enum class Nk {
    Int, Long, Float, Str, Name, Tuple, List, Dict, Attr, Subscript, Slice, Call,
    Unary, Binary, Compare, And, Or, Not, IfElse, Backquote, ListComp, GenExp
};

enum class Cmp { Lt, Le, Eq, Ne, Gt, Ge, In, NotIn, Is, IsNot };

struct Node;
// One clause of a comprehension: `for target in expr` (target set) or `if expr`.
struct Clause {
    std::unique_ptr<Node> target;
    std::unique_ptr<Node> expr;
};

// One struct serves all kinds, and kids has a fixed layout for each that parser and evaluator must
// agree on. Call: callee, npos positional arguments, keyword values, then the * and ** arguments
// if present. IfElse: condition, value if true, value if false. Dict: key and value by turns.
// Slice: object, lower, upper, step, where the last three may be null. Compare has one more kid
// than cmps.
struct Node {
    Nk kind;
    long ival = 0;
    double fval = 0;
    bool overflow = false;          // an int literal too large for the host's int
    std::string text;               // Str value, Name, Attr name, operator spelling
    std::vector<std::unique_ptr<Node>> kids;
    std::vector<Cmp> cmps;          // Compare
    std::vector<std::string> kwnames;  // Call: names of the keyword arguments
    size_t npos = 0;                // Call: positional arguments after kids[0]
    // For a Call these tell whether the * and ** arguments are there. A Slice node reuses has_star
    // to mark the extended form with a second colon.
    bool has_star = false, has_dstar = false;
    std::vector<Clause> clauses;    // ListComp / GenExp: kids[0] is the element
    explicit Node(Nk k) : kind(k) {}
};
using NodeP = std::unique_ptr<Node>;

// ============================================================== parser

class Parser {
public:
    // Keeps the source pointer to quote the faulty line in errors, so the text must outlive the
    // parser.
    Parser(const char *src, std::vector<Token> toks) : src_(src), t_(std::move(toks)) {}

    // The tree, or nullptr with the syntax error set.
    NodeP parse_eval_input() {
        // The expression may be followed by newlines and nothing else. A second expression on a
        // later line stops at this End check and is a syntax error.
        NodeP n = testlist();
        if (!n) return nullptr;
        while (peek().kind == Tk::Newline) p_++;
        if (peek().kind != Tk::End) return error();
        return n;
    }

private:
    const char *src_;
    std::vector<Token> t_;
    size_t p_ = 0;
    int depth_ = 0;
    bool failed_ = false;

    // Look-ahead past the end gives the last token again. As that token is End or Error and no
    // rule consumes either, p_ never moves beyond it.
    const Token &peek(size_t k = 0) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
    bool is_op(const char *s, size_t k = 0) const {
        const Token &t = peek(k);
        return t.kind == Tk::Op && t.text == s;
    }
    bool is_kw(const char *s, size_t k = 0) const {
        const Token &t = peek(k);
        return t.kind == Tk::Name && t.text == s;
    }
    bool accept_op(const char *s) {
        if (!is_op(s)) return false;
        p_++;
        return true;
    }
    // On a mismatch the error is already set, so callers simply return nullptr.
    bool expect_op(const char *s) {
        if (accept_op(s)) return true;
        error();
        return false;
    }

    // The quoted line ends in "\n" when the source line had any line ending and has none when the
    // text stops there.
    std::string line_text(const Token &t) const {
        const char *b = src_ + t.line_start;
        const char *e = b;
        while (*e && *e != '\n' && *e != '\r') e++;
        std::string s(b, e);
        if (*e) s += '\n';
        return s;
    }

    // Reports a syntax error at the current token, once.
    NodeP error(const char *explicit_msg = nullptr) {
        // The first error wins. A failure travels outwards through many rules that may call
        // error() again, and those calls must not replace the message. too_deep() and subscript()
        // set the same flag for the errors they raise themselves.
        if (failed_) return nullptr;
        failed_ = true;
        const Token &t = peek();
        std::string text = line_text(t);
        // An empty text has no line to show, so the error carries a null there and not an empty
        // string.
        const char *textp = (t.kind == Tk::End && t.line == 0) ? nullptr : text.c_str();
        if (explicit_msg) {
            _PyHost_SetSyntaxError(explicit_msg, kFilename, t.line, t.endcol, textp);
        } else if (t.kind == Tk::Error) {
            _PyHost_SetSyntaxError(t.text.c_str(), kFilename, t.line, t.endcol, textp);
        } else if (t.eof_seen && t.line <= 1) {
            _PyHost_SetSyntaxError("unexpected EOF while parsing", kFilename, t.line, t.endcol, textp);
        } else if (t.kind == Tk::Indent) {
            // Raised the way the compiler raises it: unnormalised, (msg, (file, line, offset, text)).
            PyObject *v = Py_BuildValue("(s(siis))", "unexpected indent", kFilename, t.line, t.endcol,
                                        text.c_str());
            if (v) {
                PyErr_SetObject(PyExc_IndentationError, v);
                Py_DECREF(v);
            }
        } else {
            _PyHost_SetSyntaxError("invalid syntax", kFilename, t.line, t.endcol, textp);
        }
        return nullptr;
    }

    // Nesting guard: the real parser gives up on deep nesting with a MemoryError too.
    struct Depth {
        Parser &p;
        explicit Depth(Parser &pp) : p(pp) { p.depth_++; }
        ~Depth() { p.depth_--; }
    };
    // Must be called after a Depth object is in place, whose destructor restores the count on
    // every way out. Each pair of parentheses costs two levels, one in test() and one in atom():
    // 99 nested pairs put the innermost atom at depth 200 and still parse, and the hundredth
    // fails. The error is a MemoryError and not a SyntaxError.
    bool too_deep() {
        if (depth_ <= 200) return false;
        if (!failed_) {
            failed_ = true;
            PyErr_SetString(PyExc_MemoryError, "s_push: parser stack overflow");
        }
        return true;
    }

    static NodeP node(Nk k) { return NodeP(new Node(k)); }

    // testlist: test (',' test)* [',']  -- a bare comma makes a tuple
    NodeP testlist() {
        NodeP first = test();
        if (!first) return nullptr;
        return testlist_rest(std::move(first));
    }
    // Without a comma the expression comes back unchanged, so "(x)" is x. With one it becomes a
    // tuple even if nothing follows: "(x,)" has one element, because starts_test() is false at the
    // bracket and the loop ends.
    NodeP testlist_rest(NodeP first) {
        if (!is_op(",")) return first;
        NodeP tup = node(Nk::Tuple);
        tup->kids.push_back(std::move(first));
        while (accept_op(",")) {
            if (!starts_test()) break;
            NodeP n = test();
            if (!n) return nullptr;
            tup->kids.push_back(std::move(n));
        }
        return tup;
    }

    // Decides whether a comma is a trailing one or has another element behind it. It consumes
    // nothing. lambda counts as a start although atom() refuses it, so "1, lambda: 0" gets its
    // syntax error at the lambda.
    bool starts_test() const {
        const Token &t = peek();
        switch (t.kind) {
        case Tk::Name: return !is_keyword(t.text) || t.text == "not" || t.text == "lambda";
        case Tk::Number:
        case Tk::String: return true;
        case Tk::Op:
            return t.text == "(" || t.text == "[" || t.text == "{" || t.text == "`" || t.text == "-" ||
                   t.text == "+" || t.text == "~";
        default: return false;
        }
    }

    // test: or_test ['if' or_test 'else' test]
    NodeP test() {
        // The counter is raised before the check and lowered by the destructor, whichever return
        // is taken.
        Depth d(*this);
        if (too_deep()) return nullptr;
        NodeP body = or_test();
        if (!body) return nullptr;
        if (!is_kw("if")) return body;
        p_++;
        NodeP cond = or_test();
        if (!cond) return nullptr;
        if (!is_kw("else")) return error();
        p_++;
        // The else part is a full test, which makes chained conditionals group to the right: "a if
        // p else b if q else c" is "a if p else (b if q else c)". The condition is just an
        // or_test, so a second bare if cannot appear there.
        NodeP orelse = test();
        if (!orelse) return nullptr;
        NodeP n = node(Nk::IfElse);
        // The kids are stored in evaluation order, not source order: the condition comes first,
        // then the two possible values.
        n->kids.push_back(std::move(cond));
        n->kids.push_back(std::move(body));
        n->kids.push_back(std::move(orelse));
        return n;
    }

    // A chain such as "a or b or c" becomes one node with three kids. The evaluator walks them
    // from left to right and stops at the deciding one, so no nesting is needed for
    // short-circuiting.
    NodeP or_test() {
        NodeP first = and_test();
        if (!first || !is_kw("or")) return first;
        NodeP n = node(Nk::Or);
        n->kids.push_back(std::move(first));
        while (is_kw("or")) {
            p_++;
            NodeP k = and_test();
            if (!k) return nullptr;
            n->kids.push_back(std::move(k));
        }
        return n;
    }

    NodeP and_test() {
        NodeP first = not_test();
        if (!first || !is_kw("and")) return first;
        NodeP n = node(Nk::And);
        n->kids.push_back(std::move(first));
        while (is_kw("and")) {
            p_++;
            NodeP k = not_test();
            if (!k) return nullptr;
            n->kids.push_back(std::move(k));
        }
        return n;
    }

    // not binds more loosely than comparisons, so "not a == b" negates the comparison as a whole.
    // It recurses into itself to allow "not not a".
    NodeP not_test() {
        if (is_kw("not")) {
            Depth d(*this);
            if (too_deep()) return nullptr;
            p_++;
            NodeP k = not_test();
            if (!k) return nullptr;
            NodeP n = node(Nk::Not);
            n->kids.push_back(std::move(k));
            return n;
        }
        return comparison();
    }

    // Reads one comparison operator and advances past it. On false nothing has been consumed, so
    // the caller can go on with the same token.
    bool comp_op(Cmp *out) {
        const Token &t = peek();
        if (t.kind == Tk::Op) {
            static const struct { const char *s; Cmp c; } ops[] = {
                {"<", Cmp::Lt}, {"<=", Cmp::Le}, {"==", Cmp::Eq}, {"!=", Cmp::Ne},
                {"<>", Cmp::Ne}, {">", Cmp::Gt}, {">=", Cmp::Ge}};
            for (const auto &o : ops)
                if (t.text == o.s) {
                    *out = o.c;
                    p_++;
                    return true;
                }
            return false;
        }
        if (is_kw("in")) {
            *out = Cmp::In;
            p_++;
            return true;
        }
        // Needs a second token of look-ahead: a not that is not followed by in is no comparison
        // operator, and "a not b" must fail at the not.
        if (is_kw("not") && is_kw("in", 1)) {
            *out = Cmp::NotIn;
            p_ += 2;
            return true;
        }
        if (is_kw("is")) {
            p_++;
            // A not directly after is always joins it. "a is not b" is therefore an identity test
            // and never compares a with "not b".
            if (is_kw("not")) {
                p_++;
                *out = Cmp::IsNot;
            } else {
                *out = Cmp::Is;
            }
            return true;
        }
        return false;
    }

    NodeP comparison() {
        NodeP first = expr();
        if (!first) return nullptr;
        Cmp c;
        if (!comp_op(&c)) return first;
        NodeP n = node(Nk::Compare);
        n->kids.push_back(std::move(first));
        // A chain stays in one node: "a < b < c" has three kids and two entries in cmps, so the
        // evaluator can compute the middle operand once and use it in both links.
        do {
            n->cmps.push_back(c);
            NodeP k = expr();
            if (!k) return nullptr;
            n->kids.push_back(std::move(k));
        } while (comp_op(&c));
        return n;
    }

    // The binary levels, loosest first.
    NodeP binary_level(int level) {
        static const std::vector<std::vector<const char *>> levels = {
            {"|"}, {"^"}, {"&"}, {"<<", ">>"}, {"+", "-"}, {"*", "/", "%", "//"}};
        if (level == int(levels.size())) return factor();
        NodeP left = binary_level(level + 1);
        if (!left) return nullptr;
        for (;;) {
            const char *found = nullptr;
            for (const char *op : levels[level])
                if (is_op(op)) found = op;
            if (!found) return left;
            p_++;
            NodeP right = binary_level(level + 1);
            if (!right) return nullptr;
            NodeP n = node(Nk::Binary);
            n->text = found;
            n->kids.push_back(std::move(left));
            n->kids.push_back(std::move(right));
            left = std::move(n);
        }
    }
    NodeP expr() { return binary_level(0); }

    // factor: ('+'|'-'|'~') factor | power
    NodeP factor() {
        if (is_op("+") || is_op("-") || is_op("~")) {
            Depth d(*this);
            if (too_deep()) return nullptr;
            std::string op = peek().text;
            p_++;
            NodeP k = factor();
            if (!k) return nullptr;
            NodeP n = node(Nk::Unary);
            n->text = op;
            n->kids.push_back(std::move(k));
            return n;
        }
        return power();
    }

    // power: atom trailer* ['**' factor]
    NodeP power() {
        NodeP a = atom();
        if (!a) return nullptr;
        // Trailers are applied in source order, each wrapping what has been built so far, so
        // "a.b(c)[d]" becomes a subscript of a call of an attribute.
        for (;;) {
            if (accept_op(".")) {
                if (peek().kind != Tk::Name || is_keyword(peek().text)) return error();
                NodeP n = node(Nk::Attr);
                n->text = peek().text;
                p_++;
                n->kids.push_back(std::move(a));
                a = std::move(n);
            } else if (accept_op("(")) {
                a = call(std::move(a));
                if (!a) return nullptr;
            } else if (accept_op("[")) {
                a = subscript(std::move(a));
                if (!a) return nullptr;
            } else {
                break;
            }
        }
        if (accept_op("**")) {
            Depth d(*this);
            if (too_deep()) return nullptr;
            // The exponent is read as a factor, which allows a sign, as in "2 ** -1", and groups
            // to the right: "2 ** 3 ** 2" is 2 ** 9 = 512.
            NodeP e = factor();
            if (!e) return nullptr;
            NodeP n = node(Nk::Binary);
            n->text = "**";
            n->kids.push_back(std::move(a));
            n->kids.push_back(std::move(e));
            return n;
        }
        return a;
    }

    // Called with the opening bracket already consumed. Keyword values and the * and ** arguments
    // are collected apart and appended at the end, because the kids must hold the positional
    // arguments without gaps for eval_call() to find them by count.
    NodeP call(NodeP fn) {
        Depth d(*this);
        if (too_deep()) return nullptr;
        NodeP n = node(Nk::Call);
        n->kids.push_back(std::move(fn));
        std::vector<NodeP> kwvals;
        NodeP star, dstar;
        int genexps = 0;
        size_t open_at = p_;
        while (!is_op(")")) {
            // ** has to be the last argument: once its value is read, anything but the closing
            // bracket is an error.
            if (accept_op("**")) {
                dstar = test();
                if (!dstar) return nullptr;
                if (!is_op(")")) return error();
                break;
            }
            if (accept_op("*")) {
                if (star) return error();
                star = test();
                // A keyword argument is recognised by the token after the name. "==" is a single
                // token of its own, so f(a == 1) goes to the positional branch.
                if (!star) return nullptr;
            } else if (peek().kind == Tk::Name && is_op("=", 1)) {
                if (star) return error();
                if (is_keyword(peek().text)) return error();
                std::string name = peek().text;
                for (const std::string &k : n->kwnames)
                    if (k == name) return error("keyword argument repeated");
                p_ += 2;
                NodeP v = test();
                if (!v) return nullptr;
                n->kwnames.push_back(name);
                kwvals.push_back(std::move(v));
            } else {
                if (star) return error();
                size_t at = p_;
                NodeP a = test();
                if (!a) return nullptr;
                // An argument followed by for is a generator expression without parentheses of its
                // own. One that has them was already completed inside atom() and is not counted
                // here, so f((x for x in y), 1) passes the check below.
                if (is_kw("for")) {
                    a = comprehension(Nk::GenExp, std::move(a));
                    if (!a) return nullptr;
                    genexps++;
                }
                if (is_op("=")) {
                    p_ = at;  // the real compiler says this about f(a.b=1) and the like
                    return error("keyword can't be an expression");
                }
                if (!n->kwnames.empty()) {
                    // The position goes back to the start of the argument so that the error points
                    // at it and not at the token after it.
                    p_ = at;
                    return error("non-keyword arg after keyword arg");
                }
                n->kids.push_back(std::move(a));
                n->npos++;
            }
            if (!accept_op(",")) break;
        }
        if (!expect_op(")")) return nullptr;
        // A bare generator expression must be the sole argument. f(x for x in y) counts 1 and
        // passes, f(x for x in y, 1) counts 2 and is refused, with the error placed at the first
        // token after the bracket.
        if (genexps && n->npos + kwvals.size() + (star ? 1 : 0) + (dstar ? 1 : 0) > 1) {
            p_ = open_at;
            return error("Generator expression must be parenthesized if not sole argument");
        }
        for (NodeP &v : kwvals) n->kids.push_back(std::move(v));
        if (star) {
            n->has_star = true;
            n->kids.push_back(std::move(star));
        }
        if (dstar) {
            n->has_dstar = true;
            n->kids.push_back(std::move(dstar));
        }
        return n;
    }

    // One subscript: a test, or a slice [lower]:[upper][:[step]]. Slices are only
    // supported as the whole subscript.
    NodeP subscript(NodeP obj) {
        Depth d(*this);
        if (too_deep()) return nullptr;
        std::vector<NodeP> items;
        bool trailing_comma = false;
        for (;;) {
            NodeP item;
            // An empty subscript "a[]" fails this test and is a syntax error. The lower bound may
            // be missing, so a colon is also a valid start.
            if (is_op(":") || starts_test()) {
                NodeP lower;
                if (!is_op(":")) {
                    lower = test();
                    if (!lower) return nullptr;
                }
                if (accept_op(":")) {
                    NodeP s = node(Nk::Slice);
                    NodeP upper, step;
                    if (starts_test()) {
                        upper = test();
                        if (!upper) return nullptr;
                    }
                    if (accept_op(":")) {
                        // "a[1:2:]" sets the flag although no step follows; do_slice() then works
                        // with step 1.
                        s->has_star = true;  // an extended slice: step present (maybe None)
                        if (starts_test()) {
                            step = test();
                            if (!step) return nullptr;
                        }
                    }
                    // Missing parts are stored as null pointers to keep the positions fixed. Code
                    // that walks the kids of a Slice has to expect them.
                    s->kids.push_back(std::move(lower));
                    s->kids.push_back(std::move(upper));
                    s->kids.push_back(std::move(step));
                    item = std::move(s);
                } else {
                    item = std::move(lower);
                }
            } else {
                return error();
            }
            items.push_back(std::move(item));
            trailing_comma = false;
            if (!accept_op(",")) break;
            trailing_comma = true;
            // A comma before the closing bracket still makes the key a tuple: "a[1,]" looks up
            // (1,) and not 1.
            if (is_op("]")) break;
        }
        if (!expect_op("]")) return nullptr;
        NodeP n = node(Nk::Subscript);
        n->kids.push_back(std::move(obj));
        if (items.size() == 1 && !trailing_comma) {
            if (items[0]->kind == Nk::Slice) {
                // A lone slice does not become the key of a Subscript. The object is inserted in
                // front of the three bounds, giving the four kids that the evaluator reads by
                // index, and the Slice node replaces the Subscript node.
                items[0]->kids.insert(items[0]->kids.begin(), std::move(n->kids[0]));
                return std::move(items[0]);
            }
            n->kids.push_back(std::move(items[0]));
            return n;
        }
        NodeP tup = node(Nk::Tuple);
        for (NodeP &i : items) {
            if (i->kind == Nk::Slice) {
                // The flag is set by hand because this is a SystemError raised without error();
                // otherwise a caller further out could replace it with a syntax error.
                failed_ = true;
                PyErr_SetString(PyExc_SystemError, "slices inside a subscript tuple are not supported by this host");
                return nullptr;
            }
            tup->kids.push_back(std::move(i));
        }
        n->kids.push_back(std::move(tup));
        return n;
    }

    // What an assignment target may not be, as the compiler words it; nullptr if it may.
    static const char *unassignable(const Node *t) {
        switch (t->kind) {
        case Nk::Name:
        case Nk::Attr:
        case Nk::Subscript: return nullptr;
        case Nk::Tuple:
        case Nk::List:
            // Looks into nested targets and reports the first bad element, so "for (a, 1) in x" is
            // refused because of the literal.
            for (const NodeP &k : t->kids)
                if (const char *what = unassignable(k.get())) return what;
            return nullptr;
        case Nk::Call: return "function call";
        case Nk::Int:
        case Nk::Long:
        case Nk::Float:
        case Nk::Str:
        case Nk::Dict: return "literal";
        case Nk::Compare: return "comparison";
        case Nk::IfElse: return "conditional expression";
        case Nk::Backquote: return "repr";
        case Nk::ListComp: return "list comprehension";
        case Nk::GenExp: return "generator expression";
        // Let through by the parser, so the refusal comes during evaluation: assign() has no case
        // for a slice and raises a SystemError.
        case Nk::Slice: return nullptr;  // refused when assigned to
        default: return "operator";
        }
    }

    // The `for ... in ... [if ...]` clauses after the element of a list display or a
    // generator expression. The iterable of a list comprehension may be a bare tuple.
    NodeP comprehension(Nk kind, NodeP element) {
        Depth d(*this);
        if (too_deep()) return nullptr;
        NodeP n = node(kind);
        // Callers come here when the next token is for, so the first clause always has a target.
        // make_generator() and LoopRun::next() rely on that. The loop ends at the first token that
        // is neither for nor if and leaves it to the caller.
        n->kids.push_back(std::move(element));
        for (;;) {
            if (is_kw("for")) {
                p_++;
                size_t target_at = p_;
                // A target is read with expr() and not test(), since test() would take the
                // following in as a comparison and swallow the iterable.
                NodeP target = expr();
                if (!target) return nullptr;
                if (is_op(",")) {
                    NodeP tup = node(Nk::Tuple);
                    tup->kids.push_back(std::move(target));
                    while (accept_op(",")) {
                        if (is_kw("in")) break;
                        NodeP k = expr();
                        if (!k) return nullptr;
                        tup->kids.push_back(std::move(k));
                    }
                    target = std::move(tup);
                }
                if (!is_kw("in")) return error();
                if (const char *what = unassignable(target.get())) {
                    // Moves back to the first target token, so that the error is reported there
                    // and not at the in.
                    p_ = target_at;
                    std::string msg = std::string("can't assign to ") + what;
                    return error(msg.c_str());
                }
                p_++;
                // An or_test does not include the conditional form, so an if after the iterable
                // starts a filter clause and is not read as "a if b else c".
                NodeP iter = or_test();
                if (!iter) return nullptr;
                // "[x for x in 1, 2]" loops over the tuple (1, 2). A generator expression does not
                // take the comma, because in a call it separates arguments.
                if (kind == Nk::ListComp && is_op(",") && starts_test_at(1)) {
                    NodeP tup = node(Nk::Tuple);
                    tup->kids.push_back(std::move(iter));
                    while (is_op(",") && starts_test_at(1)) {
                        p_++;
                        NodeP k = or_test();
                        if (!k) return nullptr;
                        tup->kids.push_back(std::move(k));
                    }
                    accept_op(",");
                    iter = std::move(tup);
                }
                n->clauses.push_back(Clause{std::move(target), std::move(iter)});
            } else if (is_kw("if")) {
                p_++;
                NodeP cond = or_test();
                if (!cond) return nullptr;
                n->clauses.push_back(Clause{nullptr, std::move(cond)});
            } else {
                return n;
            }
        }
    }

    // Moves the position for the length of the test and puts it back, so nothing is consumed.
    bool starts_test_at(size_t k) {
        p_ += k;
        bool r = starts_test();
        p_ -= k;
        return r;
    }

    NodeP number(const Token &t) {
        const std::string &s = t.text;
        // The letter e is also a hex digit, so the test for floats has to rule out the 0x
        // spelling: "0x1e" is the integer 30.
        bool is_float = s.find_first_of(".eE") != std::string::npos &&
                        !(s.size() > 1 && (s[1] == 'x' || s[1] == 'X'));
        if (is_float) {
            NodeP n = node(Nk::Float);
            n->fval = strtod(s.c_str(), nullptr);
            return n;
        }
        bool is_long = (s.back() == 'l' || s.back() == 'L');
        std::string digits = is_long ? s.substr(0, s.size() - 1) : s;
        int base = 10;
        const char *p = digits.c_str();
        if (digits.size() > 1 && digits[0] == '0') {
            if (digits[1] == 'x' || digits[1] == 'X') {
                base = 16;
                p += 2;
            } else {
                base = 8;
            }
        }
        // strtoull() reports overflow through errno and never clears it, so an older value has to
        // be removed first.
        errno = 0;
        unsigned long long u = strtoull(p, nullptr, base);
        NodeP n = node(is_long ? Nk::Long : Nk::Int);
        // An overflow is recorded in the node and raised when the literal is evaluated, so "1 or
        // 99999999999999999999" parses and gives 1. The minus sign is a separate operator, so the
        // lowest long cannot be written as a literal: its digits alone exceed LONG_MAX.
        if (errno == ERANGE || u > (unsigned long long)LONG_MAX) {
            n->overflow = true;
        } else {
            n->ival = long(u);
        }
        return n;
    }

    NodeP atom() {
        Depth d(*this);
        if (too_deep()) return nullptr;
        // The reference stays valid after p_ moves on, because the token vector never changes once
        // the parser is built.
        const Token &t = peek();
        switch (t.kind) {
        case Tk::Number: {
            p_++;
            return number(t);
        }
        case Tk::String: {
            NodeP n = node(Nk::Str);
            // Neighbouring literals are joined here, while parsing: 'ab' "cd" gives the single
            // value abcd.
            while (peek().kind == Tk::String) {
                n->text += peek().text;
                p_++;
            }
            return n;
        }
        case Tk::Name: {
            if (is_keyword(t.text)) return error();
            NodeP n = node(Nk::Name);
            n->text = t.text;
            p_++;
            return n;
        }
        case Tk::Op: break;
        default: return error();
        }
        if (accept_op("(")) {
            if (accept_op(")")) return node(Nk::Tuple);
            NodeP first = test();
            if (!first) return nullptr;
            NodeP inner = is_kw("for") ? comprehension(Nk::GenExp, std::move(first))
                                       : testlist_rest(std::move(first));
            if (!inner) return nullptr;
            if (!expect_op(")")) return nullptr;
            return inner;  // a parenthesised tuple is the tuple itself
        }
        if (accept_op("[")) {
            NodeP n = node(Nk::List);
            while (!is_op("]")) {
                NodeP k = test();
                if (!k) return nullptr;
                // A for may follow just the first element. In "[1, x for x in y]" the list already
                // has a kid, so the for is left unread and the missing bracket is reported there.
                if (n->kids.empty() && is_kw("for")) {
                    n = comprehension(Nk::ListComp, std::move(k));
                    if (!n) return nullptr;
                    break;
                }
                n->kids.push_back(std::move(k));
                if (!accept_op(",")) break;
            }
            if (!expect_op("]")) return nullptr;
            return n;
        }
        if (accept_op("{")) {
            NodeP n = node(Nk::Dict);
            while (!is_op("}")) {
                NodeP k = test();
                if (!k) return nullptr;
                if (!expect_op(":")) return nullptr;
                NodeP v = test();
                if (!v) return nullptr;
                n->kids.push_back(std::move(k));
                n->kids.push_back(std::move(v));
                if (!accept_op(",")) break;
            }
            if (!expect_op("}")) return nullptr;
            return n;
        }
        if (accept_op("`")) {
            NodeP k = testlist();
            if (!k) return nullptr;
            if (!expect_op("`")) return nullptr;
            NodeP n = node(Nk::Backquote);
            n->kids.push_back(std::move(k));
            return n;
        }
        return error();
    }
};

// ============================================================== numbers

// The operators that the host's abstract layer has no entry for: //, **, the bit
// operators and shifts, unary ~ and +. Ints (and bools, and the host's small longs) and
// floats as CPython 2.5 treats them; a result that needs a long wider than the host's
// raises OverflowError instead.

bool int_like(PyObject *o) { return PyInt_Check(o) || PyLong_Check(o); }
bool num_like(PyObject *o) { return int_like(o) || PyFloat_Check(o); }

// Ints are read directly, while longs can fail. Since -1 is also a valid value, a failure is
// recognised by the pending error. On false the exception is set and *out is untouched.
bool get_long(PyObject *o, long *out) {
    if (PyInt_Check(o)) {
        *out = PyInt_AS_LONG(o);
        return true;
    }
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

// A long that cannot be converted comes back as -1.0 with an error pending, so the caller has to
// check PyErr_Occurred() after using it.
double get_double(PyObject *o) {
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (PyInt_Check(o)) return double(PyInt_AS_LONG(o));
    return double(PyLong_AsLong(o));
}

// Integer operators give a long when either operand was a long and an int otherwise; this is where
// the choice is made.
PyObject *make_int(long v, bool as_long) { return as_long ? PyLong_FromLong(v) : PyInt_FromLong(v); }

PyObject *int_overflow(const char *what) {
    PyErr_Format(PyExc_OverflowError, "%s result too large for the host's int", what);
    return nullptr;
}

const char *op_display(const std::string &op) { return op == "**" ? "** or pow()" : op.c_str(); }

// Instances of classes get their special methods: a.__op__(b), else b.__rop__(a). The
// result is NULL without an error when neither side has one (or both said NotImplemented).
PyObject *call_special(PyObject *self, const char *meth, PyObject *arg, bool *found) {
    *found = false;
    // Old-style instances are asked for the attribute itself, so a method stored on the instance
    // counts. A missing one is no error: it leaves *found false with nothing pending. Any other
    // failure of the look-up returns with its exception still set, and callers tell the two apart
    // with PyErr_Occurred().
    if (PyInstance_Check(self)) {
        PyObject *m = PyObject_GetAttrString(self, meth);
        if (!m) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            return nullptr;
        }
        *found = true;
        // For a unary operator arg is null, which ends the argument list early, so the method is
        // called without arguments.
        PyObject *r = PyObject_CallFunctionObjArgs(m, arg, NULL);
        Py_DECREF(m);
        return r;
    }
    // Just classes created at run time are searched, and on the type, not the object. For other
    // types the function reports that nothing was found, and the caller goes on to its own
    // TypeError.
    if (!(self->ob_type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return nullptr;
    PyObject *name = PyString_FromString(meth);
    if (!name) return nullptr;
    bool has = _PyType_Lookup(self->ob_type, name) != nullptr;
    Py_DECREF(name);
    if (!has) return nullptr;
    *found = true;
    PyObject *args = arg ? PyTuple_Pack(1, arg) : PyTuple_New(0);
    if (!args) return nullptr;
    PyObject *r = _PyHost_CallSpecial(self, meth, args, nullptr);
    Py_DECREF(args);
    return r;
}

PyObject *instance_binop(PyObject *a, PyObject *b, const char *name, const char *rname) {
    struct Side {
        PyObject *self, *other;
        const char *meth;
    } sides[] = {{a, b, name}, {b, a, rname}};
    // The left operand goes first. NotImplemented from it is released and the right operand gets
    // its turn with the reflected name. A null result with found set is an exception raised by the
    // method and is returned at once, without trying the other side.
    for (const Side &s : sides) {
        bool found;
        PyObject *r = call_special(s.self, s.meth, s.other, &found);
        if (!found) {
            if (PyErr_Occurred()) return nullptr;
            continue;
        }
        if (r != Py_NotImplemented) return r;
        Py_DECREF(r);
    }
    return nullptr;
}

PyObject *unsupported(const std::string &op, PyObject *a, PyObject *b) {
    PyErr_Format(PyExc_TypeError, "unsupported operand type(s) for %s: '%s' and '%s'", op_display(op),
                 _PyHost_TypeName(a), _PyHost_TypeName(b));
    return nullptr;
}

// Checks the cases that Python reports as errors before pow() can answer them with an infinity or
// a NaN: 0.0 to a negative power, and a negative base with a fractional exponent.
PyObject *float_pow(double x, double y) {
    if (x == 0.0 && y < 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "0.0 cannot be raised to a negative power");
        return nullptr;
    }
    if (x < 0.0 && y != std::floor(y)) {
        PyErr_SetString(PyExc_ValueError, "negative number cannot be raised to a fractional power");
        return nullptr;
    }
    double r = std::pow(x, y);
    // An infinite result is an overflow when both inputs were finite, as with 10.0 ** 400. An
    // infinity that came in as an operand may go out again.
    if (std::isinf(r) && std::isfinite(x) && std::isfinite(y)) {
        PyErr_SetString(PyExc_OverflowError, "(34, 'Numerical result out of range')");
        return nullptr;
    }
    return PyFloat_FromDouble(r);
}

PyObject *float_floordiv(double vx, double wx) {
    if (wx == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float divmod()");
        return nullptr;
    }
    // fmod() gives a remainder with the sign of the dividend, and the quotient is moved down by
    // one when that differs from the divisor's sign. For -7.0 // 2.0: mod is -1, div is (-7 + 1) /
    // 2 = -3 and is corrected to -4.
    double mod = std::fmod(vx, wx);
    double div = (vx - mod) / wx;
    if (mod != 0.0 && ((wx < 0) != (mod < 0))) div -= 1.0;
    double fl;
    if (div != 0.0) {
        fl = std::floor(div);
        // The division can land slightly below a whole number. If floor() then dropped more than
        // half, the nearer whole number is the one above.
        if (div - fl > 0.5) fl += 1.0;
    } else {
        // Keeps the sign of a zero quotient, so that -0.0 // 1.0 gives -0.0.
        fl = std::copysign(0.0, vx / wx);
    }
    return PyFloat_FromDouble(fl);
}

// Handles the operators that eval() does not pass to a PyNumber_ function. Operands that are not
// both numbers go to their special methods. For numbers, a float on either side makes it a float
// operation, which exists for // and ** only; everything else is computed on C longs with explicit
// overflow checks.
PyObject *number_binop(const std::string &op, PyObject *a, PyObject *b) {
    if (!num_like(a) || !num_like(b)) {
        static const struct { const char *op, *name, *rname; } specials[] = {
            {"//", "__floordiv__", "__rfloordiv__"}, {"**", "__pow__", "__rpow__"},
            {"&", "__and__", "__rand__"},             {"|", "__or__", "__ror__"},
            {"^", "__xor__", "__rxor__"},             {"<<", "__lshift__", "__rlshift__"},
            {">>", "__rshift__", "__rrshift__"}};
        for (const auto &s : specials) {
            if (op != s.op) continue;
            PyObject *r = instance_binop(a, b, s.name, s.rname);
            // A null with an error pending comes from the special method and must be passed on. A
            // null without one means that neither side handled the operator, which is the
            // TypeError below.
            if (r || PyErr_Occurred()) return r;
        }
        return unsupported(op, a, b);
    }
    bool floats = PyFloat_Check(a) || PyFloat_Check(b);
    bool longs = PyLong_Check(a) || PyLong_Check(b);
    if (floats) {
        double x = get_double(a), y = get_double(b);
        if (PyErr_Occurred()) return nullptr;
        if (op == "//") return float_floordiv(x, y);
        if (op == "**") return float_pow(x, y);
        return unsupported(op, a, b);
    }
    long x, y;
    if (!get_long(a, &x) || !get_long(b, &y)) return nullptr;
    if (op == "//") {
        if (y == 0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
            return nullptr;
        }
        // The one quotient that does not fit into a long. It has to be caught before the division,
        // which would be undefined behaviour in C++.
        if (x == LONG_MIN && y == -1) return int_overflow("integer division");
        long q = x / y;
        // C++ rounds towards zero and Python rounds down, so an inexact quotient of operands with
        // different signs is lowered by one: -7 / 2 is -3 with remainder -1 and becomes -4.
        if ((x % y != 0) && ((x < 0) != (y < 0))) q--;
        return make_int(q, longs);
    }
    if (op == "**") {
        // A negative exponent turns an int power into a float: 2 ** -1 is 0.5. With a long operand
        // it is refused instead.
        if (y < 0) {
            if (longs) {
                PyErr_SetString(PyExc_ValueError, "long pow() too negative");
                return nullptr;
            }
            if (x == 0) {
                PyErr_SetString(PyExc_ZeroDivisionError, "0.0 cannot be raised to a negative power");
                return nullptr;
            }
            return float_pow(double(x), double(y));
        }
        long result = 1, base = x;
        long e = y;
        bool overflow = false;
        // Exponentiation by squaring. For 3 ** 5 the exponent goes 5, 2, 1 and the base 3, 9, 81;
        // the result picks up 3 and then 81, which is 243. The base is not squared after the last
        // bit has been used, because that unneeded square could overflow although the result fits.
        while (e > 0) {
            if (e & 1) overflow |= __builtin_mul_overflow(result, base, &result);
            e >>= 1;
            if (e > 0) overflow |= __builtin_mul_overflow(base, base, &base);
            if (overflow) break;
        }
        if (overflow) return int_overflow("integer exponentiation");
        return make_int(result, longs);
    }
    if (op == "<<" || op == ">>") {
        if (y < 0) {
            PyErr_SetString(PyExc_ValueError, "negative shift count");
            return nullptr;
        }
        // Shifting a C value by its full width or more is undefined, so such counts are answered
        // directly: -1 for a negative number and 0 otherwise, which is what repeated halving
        // downwards leads to.
        if (op == ">>") return make_int(y >= long(sizeof(long) * 8) ? (x < 0 ? -1 : 0) : (x >> y), longs);
        if (x == 0) return make_int(0, longs);
        if (y >= long(sizeof(long) * 8 - 1)) return int_overflow("left shift");
        // The shift is done unsigned, where lost bits are well defined, then checked by shifting
        // back. If the original value does not return, high bits were lost and the result is
        // refused.
        long r = long((unsigned long)x << y);
        if ((r >> y) != x) return int_overflow("left shift");
        return make_int(r, longs);
    }
    long r;
    if (op == "&")
        r = x & y;
    else if (op == "|")
        r = x | y;
    else
        r = x ^ y;
    // Two bools stay a bool: True & False is False and not 0. A bool combined with an int gives an
    // int.
    if (PyBool_Check(a) && PyBool_Check(b)) return PyBool_FromLong(r);
    return make_int(r, longs);
}

// Minus is handled by the abstract layer. For + and ~ the special methods are tried first on
// anything that is not a number, and numbers are computed here.
PyObject *unary_op(const std::string &op, PyObject *v) {
    if (op == "-") return PyNumber_Negative(v);
    if (!num_like(v)) {
        bool found;
        PyObject *r = call_special(v, op == "+" ? "__pos__" : "__invert__", nullptr, &found);
        if (found || PyErr_Occurred()) return r;
    }
    if (op == "+") {
        // Exact ints and floats, and longs, are returned as they are with a new reference.
        // Subclasses go on to the next lines and come back as the plain type: +True is 1.
        if (PyInt_CheckExact(v) || PyFloat_CheckExact(v) || PyLong_Check(v)) {
            Py_INCREF(v);
            return v;
        }
        if (PyInt_Check(v)) return PyInt_FromLong(PyInt_AS_LONG(v));
        if (PyFloat_Check(v)) return PyFloat_FromDouble(PyFloat_AS_DOUBLE(v));
    } else if (int_like(v)) {
        long x;
        if (!get_long(v, &x)) return nullptr;
        // ~x equals -x - 1, which fits for any long, so no overflow check is needed: ~5 is -6.
        return make_int(~x, PyLong_Check(v));
    }
    PyErr_Format(PyExc_TypeError, "bad operand type for unary %s: '%s'", op.c_str(), _PyHost_TypeName(v));
    return nullptr;
}

// ============================================================== slicing

bool slice_index(PyObject *v, bool *present, Py_ssize_t *out) {
    *present = false;
    // An absent bound and an explicit None mean the same. *out is left alone then, which is how
    // the step keeps the 1 that do_slice() gave it.
    if (!v || v == Py_None) return true;
    long x;
    if (!int_like(v)) {
        PyErr_SetString(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
        return false;
    }
    if (!get_long(v, &x)) return false;
    *present = true;
    *out = x;
    return true;
}

// obj[lower:upper] and obj[lower:upper:step] on str, list and tuple.
PyObject *do_slice(PyObject *obj, PyObject *lo, PyObject *hi, PyObject *st, bool extended) {
    bool is_str = PyString_Check(obj), is_list = PyList_Check(obj), is_tuple = PyTuple_Check(obj);
    if (!is_str && !is_list && !is_tuple) {
        // A slice would have to be a dictionary key here, and slices cannot be hashed, which
        // explains the different message.
        if (PyDict_Check(obj))
            PyErr_SetString(PyExc_TypeError, "unhashable type");
        else
            PyErr_Format(PyExc_TypeError, "'%s' object is unsubscriptable", _PyHost_TypeName(obj));
        return nullptr;
    }
    Py_ssize_t len = is_str ? PyString_GET_SIZE(obj) : is_list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj);
    bool has_lo, has_hi, has_st;
    Py_ssize_t i = 0, j = 0, step = 1;
    if (!slice_index(lo, &has_lo, &i) || !slice_index(hi, &has_hi, &j) || !slice_index(st, &has_st, &step))
        return nullptr;
    // Both forms first work out the list of positions to copy, so that the copying below need not
    // know about bounds or steps.
    std::vector<Py_ssize_t> idx;
    if (!extended || step == 1) {
        // The plain form counts negative bounds from the end once and then cuts both to 0..len.
        // For 'abcdef'[-3:-1] i becomes 3 and j becomes 5, giving 'de'. Bounds that cross give an
        // empty result and no error.
        if (!has_lo) i = 0;
        if (!has_hi) j = len;
        if (i < 0) i += len;
        if (j < 0) j += len;
        i = std::max<Py_ssize_t>(0, std::min(i, len));
        j = std::max<Py_ssize_t>(0, std::min(j, len));
        for (Py_ssize_t k = i; k < j; k++) idx.push_back(k);
    } else {
        if (step == 0) {
            PyErr_SetString(PyExc_ValueError, "slice step cannot be zero");
            return nullptr;
        }
        // With a negative step the walk starts at the last element and stops before -1, the
        // position in front of the first.
        Py_ssize_t dflt_lo = step < 0 ? len - 1 : 0, dflt_hi = step < 0 ? -1 : len;
        // Brings a bound into the range that suits the direction. For a list of five, [10:1:-2]
        // turns the start 10 into 4 and leaves the end 1, so positions 4 and 2 are taken. An
        // explicit bound is counted from the end when negative, but the default -1 is returned
        // before that step, since it would otherwise become len - 1.
        auto clamp = [&](bool has, Py_ssize_t v, Py_ssize_t dflt) {
            if (!has) return dflt;
            if (v < 0) v += len;
            if (v < 0) v = step < 0 ? -1 : 0;
            if (v >= len) v = step < 0 ? len - 1 : len;
            return v;
        };
        i = clamp(has_lo, i, dflt_lo);
        j = clamp(has_hi, j, dflt_hi);
        for (Py_ssize_t k = i; step > 0 ? k < j : k > j; k += step) idx.push_back(k);
    }
    Py_ssize_t n = Py_ssize_t(idx.size());
    if (is_str) {
        std::string s;
        for (Py_ssize_t k : idx) s += PyString_AS_STRING(obj)[k];
        return PyString_FromStringAndSize(s.data(), Py_ssize_t(s.size()));
    }
    PyObject *r = is_list ? PyList_New(n) : PyTuple_New(n);
    if (!r) return nullptr;
    for (Py_ssize_t k = 0; k < n; k++) {
        PyObject *item = is_list ? PyList_GET_ITEM(obj, idx[k]) : PyTuple_GET_ITEM(obj, idx[k]);
        // The item is borrowed from the source, and the SET_ITEM macros take over a reference, so
        // one has to be added first.
        Py_INCREF(item);
        if (is_list)
            PyList_SET_ITEM(r, k, item);
        else
            PyTuple_SET_ITEM(r, k, item);
    }
    return r;
}

// ============================================================== evaluation

struct Scope {
    // Both are borrowed from whoever built the scope and must stay alive while it is in use. In a
    // generator's scope locals is set to the globals.
    PyObject *globals;
    PyObject *locals;
    PyObject *builtins = nullptr;  // borrowed, found at the first look-up that needs it
    // Inside a generator expression: its own variables, and those of the generator
    // expressions around it (innermost last). Names found in none of them are global.
    PyObject *fn_locals = nullptr;
    const std::vector<PyObject *> *enclosing = nullptr;
    // The tree being evaluated, which generator objects keep alive.
    const std::shared_ptr<Node> *tree = nullptr;
};

// mapping[key] where a missing key is not an error: a new reference, or nullptr (with
// an error set only if the look-up failed otherwise).
PyObject *mapping_get(PyObject *map, PyObject *key) {
    // PyDict_GetItem() gives a borrowed reference and PyObject_GetItem() a new one. The increment
    // makes both paths return a new one.
    if (PyDict_CheckExact(map)) {
        PyObject *v = PyDict_GetItem(map, key);
        Py_XINCREF(v);
        return v;
    }
    PyObject *v = PyObject_GetItem(map, key);
    if (!v && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    return v;
}

// __builtins__ in the globals may be the module or its dictionary; both are accepted. Without an
// entry the interpreter's own builtins are used. The result can be null, and load_name() checks
// for that.
PyObject *scope_builtins(Scope &sc) {
    if (!sc.builtins) {
        PyObject *b = PyDict_GetItemString(sc.globals, "__builtins__");
        if (b && PyModule_Check(b)) b = PyModule_GetDict(b);
        sc.builtins = b ? b : PyEval_GetBuiltins();
    }
    return sc.builtins;
}

// Looks in the local variables, then the globals, then the builtins, and returns a new reference.
// Inside a generator expression its own variables and those of the surrounding ones take the place
// of the locals. The caller's locals are not searched there, so a name that exists only in them
// gives the "global name" error.
PyObject *load_name(const std::string &name, Scope &sc) {
    PyObject *key = PyString_FromStringAndSize(name.data(), Py_ssize_t(name.size()));
    if (!key) return nullptr;
    PyObject *v = nullptr;
    if (sc.fn_locals) {
        v = PyDict_GetItem(sc.fn_locals, key);
        // Goes from the end of the vector to the front, so the nearest surrounding generator
        // expression hides the outer ones.
        for (size_t i = sc.enclosing ? sc.enclosing->size() : 0; !v && i-- > 0;)
            v = PyDict_GetItem((*sc.enclosing)[i], key);
        Py_XINCREF(v);
    } else if (sc.locals != sc.globals) {
        v = mapping_get(sc.locals, key);
        if (!v && PyErr_Occurred()) {
            Py_DECREF(key);
            return nullptr;
        }
    }
    if (!v) {
        v = PyDict_GetItem(sc.globals, key);
        Py_XINCREF(v);
    }
    if (!v) {
        if (PyObject *b = scope_builtins(sc)) {
            v = mapping_get(b, key);
            if (!v && PyErr_Occurred()) {
                Py_DECREF(key);
                return nullptr;
            }
        }
    }
    Py_DECREF(key);
    if (!v)
        PyErr_Format(PyExc_NameError, sc.fn_locals ? "global name '%s' is not defined" : "name '%s' is not defined",
                     name.c_str());
    return v;
}

PyObject *eval(const Node *n, Scope &sc);

// target = value, for the targets of comprehension loops.
int assign(const Node *t, PyObject *value, Scope &sc) {
    switch (t->kind) {
    case Nk::Name: {
        PyObject *key = PyString_FromStringAndSize(t->text.data(), Py_ssize_t(t->text.size()));
        if (!key) return -1;
        // A list comprehension binds its variables in the caller's locals, where they remain
        // afterwards, while a generator expression has a dictionary of its own.
        PyObject *ns = sc.fn_locals ? sc.fn_locals : sc.locals;
        int rc = PyDict_CheckExact(ns) ? PyDict_SetItem(ns, key, value) : PyObject_SetItem(ns, key, value);
        Py_DECREF(key);
        return rc;
    }
    case Nk::Attr: {
        PyObject *o = eval(t->kids[0].get(), sc);
        if (!o) return -1;
        int rc = PyObject_SetAttrString(o, t->text.c_str(), value);
        Py_DECREF(o);
        return rc;
    }
    case Nk::Subscript: {
        PyObject *o = eval(t->kids[0].get(), sc);
        if (!o) return -1;
        PyObject *k = eval(t->kids[1].get(), sc);
        int rc = k ? PyObject_SetItem(o, k, value) : -1;
        Py_XDECREF(k);
        Py_DECREF(o);
        return rc;
    }
    case Nk::Tuple:
    case Nk::List: {
        PyObject *it = PyObject_GetIter(value);
        if (!it) return -1;
        // Holds an owned reference to each item until all targets are assigned; they are released
        // in one place, whether or not an assignment failed.
        std::vector<PyObject *> items;
        size_t want = t->kids.size();
        int rc = 0;
        for (;;) {
            PyObject *item = PyIter_Next(it);
            if (!item) break;
            items.push_back(item);
            // Reads one item more than needed at most. That is enough to know there are too many,
            // and it keeps an endless iterator from being read forever.
            if (items.size() > want) break;
        }
        Py_DECREF(it);
        // PyIter_Next() returns null both at the end and on failure, so the pending error decides.
        // This must come before the count checks, or a failure would be reported as too few
        // values.
        if (PyErr_Occurred()) {
            rc = -1;
        } else if (items.size() > want) {
            PyErr_SetString(PyExc_ValueError, "too many values to unpack");
            rc = -1;
        } else if (items.size() < want) {
            PyErr_Format(PyExc_ValueError, "need more than %d value%s to unpack", int(items.size()),
                         items.size() == 1 ? "" : "s");
            rc = -1;
        }
        // Stops at the first target that fails; targets before it keep their new values. Nested
        // targets such as "a, (b, c)" are handled by the recursion.
        for (size_t i = 0; rc == 0 && i < want; i++) rc = assign(t->kids[i].get(), items[i], sc);
        for (PyObject *item : items) Py_DECREF(item);
        return rc;
    }
    default:
        PyErr_SetString(PyExc_SystemError, "this host cannot assign to that target");
        return -1;
    }
}

// The nested loops of a comprehension, resumable after each element: `level` is the
// clause to run next, and every active `for` clause holds its iterator.
class LoopRun {
public:
    explicit LoopRun(const Node *n) : n_(n), iters_(n->clauses.size(), nullptr) {}
    ~LoopRun() { release(); }
    LoopRun(const LoopRun &) = delete;
    LoopRun &operator=(const LoopRun &) = delete;

    // The first iterator, when it was made in another scope (generator expressions).
    void set_first(PyObject *it) { iters_[0] = it; }

    // The next element (new reference), or nullptr: finished, or failed with the error set.
    PyObject *next(Scope &sc) {
        if (done_) return nullptr;
        size_t k = n_->clauses.size();
        // The step back to the innermost loop is put off until the next call, so the loop
        // variables still have the values of the element just returned.
        if (resumed_) {
            resumed_ = false;
            if (!back_from(k)) return finish();
        }
        for (;;) {
            if (level_ == k) {
                PyObject *v = eval(n_->kids[0].get(), sc);
                if (!v) return finish();
                resumed_ = true;
                return v;
            }
            const Clause &c = n_->clauses[level_];
            if (c.target) {
                if (!iters_[level_]) {
                    PyObject *obj = eval(c.expr.get(), sc);
                    if (!obj) return finish();
                    iters_[level_] = PyObject_GetIter(obj);
                    Py_DECREF(obj);
                    if (!iters_[level_]) return finish();
                }
                PyObject *item = PyIter_Next(iters_[level_]);
                if (item) {
                    int rc = assign(c.target.get(), item, sc);
                    Py_DECREF(item);
                    if (rc < 0) return finish();
                    level_++;
                    continue;
                }
                if (PyErr_Occurred()) return finish();
                // Dropping a finished iterator makes an inner clause evaluate its iterable afresh
                // when the outer loop moves on, which it must, as the iterable may use the outer
                // variable.
                Py_CLEAR(iters_[level_]);
                if (!back_from(level_)) return finish();
            } else {
                PyObject *v = eval(c.expr.get(), sc);
                if (!v) return finish();
                int t = PyObject_IsTrue(v);
                Py_DECREF(v);
                if (t < 0) return finish();
                if (t)
                    level_++;
                else if (!back_from(level_))
                    return finish();
            }
        }
    }

private:
    const Node *n_;
    std::vector<PyObject *> iters_;
    size_t level_ = 0;
    bool resumed_ = false, done_ = false;

    // Goes back to the innermost `for` clause before `from`; false when there is none.
    bool back_from(size_t from) {
        // Filters are passed over because they have nothing to advance. The post-decrement in the
        // condition makes the loop start at from - 1 and end cleanly when from is 0.
        for (size_t j = from; j-- > 0;)
            if (n_->clauses[j].target) {
                level_ = j;
                return true;
            }
        return false;
    }
    PyObject *finish() {
        // After the end or an error, next() keeps returning nullptr without touching the clauses
        // again, and the iterators are let go at once.
        done_ = true;
        release();
        return nullptr;
    }
    void release() {
        for (PyObject *&it : iters_) Py_CLEAR(it);
    }
};

// ---- generator objects: what a generator expression evaluates to

struct GenState {
    std::shared_ptr<Node> tree;
    const Node *node;
    PyObject *globals, *builtins, *fn_locals;
    std::vector<PyObject *> enclosing;  // owned
    LoopRun run;
    bool running = false;
    // Does not set the three object pointers. make_generator() has to fill them before anything
    // can release the generator, because the destructor reads them.
    GenState(std::shared_ptr<Node> t, const Node *n) : tree(std::move(t)), node(n), run(n) {}
    ~GenState() {
        Py_XDECREF(globals);
        Py_XDECREF(builtins);
        Py_XDECREF(fn_locals);
        for (PyObject *d : enclosing) Py_DECREF(d);
    }
};

struct GenObject {
    PyObject_HEAD
    GenState *st;
};

void gen_dealloc(PyObject *self) {
    delete ((GenObject *)self)->st;
    PyObject_Free(self);
}

PyObject *gen_iternext(PyObject *self) {
    GenState *st = ((GenObject *)self)->st;
    // Advancing the generator runs Python code, which could reach the same generator and ask for
    // its next value. LoopRun keeps its position in members and cannot be entered twice.
    if (st->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    // The scope is rebuilt for each step from what the state holds. Null without an error is the
    // iterator protocol's sign for the end, so the result of next() can be passed on as it is.
    Scope sc{st->globals, st->globals};
    sc.builtins = st->builtins;
    sc.fn_locals = st->fn_locals;
    sc.enclosing = &st->enclosing;
    sc.tree = &st->tree;
    st->running = true;
    PyObject *v = st->run.next(sc);
    st->running = false;
    return v;
}

PyObject *gen_iter(PyObject *self) {
    Py_INCREF(self);
    return self;
}

PyObject *gen_repr(PyObject *self) { return PyString_FromFormat("<generator object at %p>", (void *)self); }

// Built once, at the first call, and shared by all generators from then on.
PyTypeObject *gen_type() {
    static PyTypeObject t = [] {
        PyTypeObject ty;
        memset(&ty, 0, sizeof ty);
        ty.ob_refcnt = 1;
        ty.ob_type = &PyType_Type;
        ty.tp_name = "generator";
        ty.tp_basicsize = sizeof(GenObject);
        ty.tp_dealloc = gen_dealloc;
        ty.tp_repr = gen_repr;
        ty.tp_iter = gen_iter;
        ty.tp_iternext = gen_iternext;
        ty.tp_getattro = PyObject_GenericGetAttr;
        ty.tp_hash = [](PyObject *o) -> long { return _Py_HashPointer(o); };
        ty.tp_base = &PyBaseObject_Type;
        // Ready by construction, without a dict of its own: readying would make the dict,
        // a live object that would appear in the middle of whichever evaluation first
        // makes a generator. Attribute look-ups go on to object's dict.
        ty.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_READY;
        return ty;
    }();
    return &t;
}

// (element for target in iterable ...): the first iterable is evaluated and iterated
// here, in the enclosing scope; the rest runs in the generator's own scope.
PyObject *make_generator(const Node *n, Scope &sc) {
    PyObject *first = eval(n->clauses[0].expr.get(), sc);
    if (!first) return nullptr;
    PyObject *it = PyObject_GetIter(first);
    Py_DECREF(first);
    if (!it) return nullptr;
    PyObject *fn_locals = PyDict_New();
    if (!fn_locals) {
        Py_DECREF(it);
        return nullptr;
    }
    _PyHost_ContainerAllocation();
    GenObject *g = (GenObject *)PyObject_Malloc(sizeof(GenObject));
    if (!g) {
        Py_DECREF(it);
        Py_DECREF(fn_locals);
        PyErr_NoMemory();
        return nullptr;
    }
    memset(g, 0, sizeof *g);
    g->ob_type = gen_type();
    _Py_NewReference((PyObject *)g);
    // Sharing ownership of the tree is what lets a generator be returned from an evaluation and
    // used after the entry point has dropped its own pointer.
    g->st = new GenState(sc.tree ? *sc.tree : nullptr, n);
    GenState *st = g->st;
    // The references to the iterator and the new dictionary move into the state here, so they are
    // not released in this function. The globals and builtins are borrowed in the scope and need a
    // reference of their own.
    st->run.set_first(it);
    st->fn_locals = fn_locals;
    Py_INCREF(sc.globals);
    st->globals = sc.globals;
    st->builtins = scope_builtins(sc);
    Py_XINCREF(st->builtins);
    if (sc.enclosing)
        for (PyObject *d : *sc.enclosing) {
            Py_INCREF(d);
            st->enclosing.push_back(d);
        }
    // The current scope's variables go last, which is the order load_name() relies on to search
    // the innermost first.
    if (sc.fn_locals) {
        Py_INCREF(sc.fn_locals);
        st->enclosing.push_back(sc.fn_locals);
    }
    return (PyObject *)g;
}

PyObject *eval_listcomp(const Node *n, Scope &sc) {
    PyObject *list = PyList_New(0);
    if (!list) return nullptr;
    LoopRun run(n);
    // The loop ends on null for both completion and failure; the error check after it decides
    // whether the list is returned or dropped.
    while (PyObject *v = run.next(sc)) {
        int rc = PyList_Append(list, v);
        Py_DECREF(v);
        if (rc < 0) {
            Py_DECREF(list);
            return nullptr;
        }
    }
    if (PyErr_Occurred()) {
        Py_DECREF(list);
        return nullptr;
    }
    return list;
}

PyObject *eval(const Node *n, Scope &sc);

// Evaluates kids[from..to) into a new tuple.
PyObject *eval_tuple(const Node *n, size_t from, size_t to, Scope &sc) {
    PyObject *t = PyTuple_New(Py_ssize_t(to - from));
    if (!t) return nullptr;
    for (size_t i = from; i < to; i++) {
        PyObject *v = eval(n->kids[i].get(), sc);
        if (!v) {
            Py_DECREF(t);
            return nullptr;
        }
        // The tuple takes over the new reference from eval(). When a later kid fails, releasing
        // the tuple also releases the values stored so far.
        PyTuple_SET_ITEM(t, Py_ssize_t(i - from), v);
    }
    return t;
}

PyObject *compare(Cmp c, PyObject *a, PyObject *b) {
    switch (c) {
    case Cmp::Lt: return PyObject_RichCompare(a, b, Py_LT);
    case Cmp::Le: return PyObject_RichCompare(a, b, Py_LE);
    case Cmp::Eq: return PyObject_RichCompare(a, b, Py_EQ);
    case Cmp::Ne: return PyObject_RichCompare(a, b, Py_NE);
    case Cmp::Gt: return PyObject_RichCompare(a, b, Py_GT);
    case Cmp::Ge: return PyObject_RichCompare(a, b, Py_GE);
    case Cmp::Is: return PyBool_FromLong(a == b);
    case Cmp::IsNot: return PyBool_FromLong(a != b);
    case Cmp::In:
    // The container is the right operand, so the order is swapped for the call. The answer is 1, 0
    // or -1, and the error case has to be sorted out before the negation for "not in".
    case Cmp::NotIn: {
        int r = PyDict_Check(b) ? PyDict_Contains(b, a) : PySequence_Contains(b, a);
        if (r < 0) return nullptr;
        return PyBool_FromLong(c == Cmp::In ? r : !r);
    }
    }
    return nullptr;
}

PyObject *eval_compare(const Node *n, Scope &sc) {
    PyObject *left = eval(n->kids[0].get(), sc);
    if (!left) return nullptr;
    // left is owned through each round. For "1 < 5 < 3" the first link is true, 5 moves from right
    // to left without being evaluated again, and the second link's False is returned. After a
    // false link the remaining operands are not evaluated.
    for (size_t i = 0; i < n->cmps.size(); i++) {
        PyObject *right = eval(n->kids[i + 1].get(), sc);
        if (!right) {
            Py_DECREF(left);
            return nullptr;
        }
        PyObject *r = compare(n->cmps[i], left, right);
        Py_DECREF(left);
        if (!r || i + 1 == n->cmps.size()) {
            Py_DECREF(right);
            return r;
        }
        // a < b < c: stop at the first false link, with that link's result.
        int truth = PyObject_IsTrue(r);
        if (truth <= 0) {
            Py_DECREF(right);
            if (truth < 0) {
                Py_DECREF(r);
                return nullptr;
            }
            return r;
        }
        Py_DECREF(r);
        left = right;
    }
    return left;  // not reached: a Compare has at least one operator
}

// How call errors name the callee: "f()", "C constructor", "int object".
std::string callee_label(PyObject *f) {
    if (PyClass_Check(f) || PyType_Check(f)) {
        PyObject *name = PyObject_GetAttrString(f, "__name__");
        std::string s = (name && PyString_Check(name)) ? PyString_AS_STRING(name) : "?";
        Py_XDECREF(name);
        // The name is just for a message; a failed look-up falls back to "?" and must not leave an
        // error of its own behind.
        PyErr_Clear();
        return s + " constructor";
    }
    if (PyInstance_Check(f) || !PyCallable_Check(f)) return std::string(_PyHost_TypeName(f)) + " object";
    PyObject *name = PyObject_GetAttrString(f, "__name__");
    std::string s = (name && PyString_Check(name)) ? PyString_AS_STRING(name) + std::string("()")
                                                   : std::string(_PyHost_TypeName(f)) + " object";
    Py_XDECREF(name);
    PyErr_Clear();
    return s;
}

// Evaluates the callee first, then the arguments in the order of the kids: positional, keyword, *,
// **. k walks over the kids and must advance once for every argument read, or later parts would
// take the wrong one.
PyObject *eval_call(const Node *n, Scope &sc) {
    PyObject *fn = eval(n->kids[0].get(), sc);
    if (!fn) return nullptr;
    PyObject *args = eval_tuple(n, 1, 1 + n->npos, sc);
    PyObject *kw = nullptr;
    size_t k = 1 + n->npos;
    // Captures by reference, so it releases whatever args and kw hold at the moment of the
    // failure, including the joined tuple that replaces args below.
    auto fail = [&]() -> PyObject * {
        Py_DECREF(fn);
        Py_XDECREF(args);
        Py_XDECREF(kw);
        return nullptr;
    };
    if (!args) return fail();
    // The dictionary is also made for ** alone: its entries are copied into a new one, so the
    // callee does not receive the caller's own object.
    if (!n->kwnames.empty() || n->has_dstar) {
        kw = PyDict_New();
        if (!kw) return fail();
    }
    for (const std::string &name : n->kwnames) {
        PyObject *v = eval(n->kids[k++].get(), sc);
        if (!v) return fail();
        int rc = PyDict_SetItemString(kw, name.c_str(), v);
        Py_DECREF(v);
        if (rc < 0) return fail();
    }
    if (n->has_star) {
        PyObject *s = eval(n->kids[k++].get(), sc);
        if (!s) return fail();
        PyObject *st = PySequence_Tuple(s);
        Py_DECREF(s);
        if (!st) {
            // A TypeError is taken to mean that the value is no sequence and is replaced by a
            // message naming the callee. Other exceptions raised while iterating are kept.
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "%s argument after * must be a sequence", callee_label(fn).c_str());
            }
            return fail();
        }
        Py_ssize_t na = PyTuple_GET_SIZE(args), ns = PyTuple_GET_SIZE(st);
        PyObject *all = PyTuple_New(na + ns);
        if (!all) {
            Py_DECREF(st);
            return fail();
        }
        for (Py_ssize_t i = 0; i < na + ns; i++) {
            PyObject *item = i < na ? PyTuple_GET_ITEM(args, i) : PyTuple_GET_ITEM(st, i - na);
            Py_INCREF(item);
            PyTuple_SET_ITEM(all, i, item);
        }
        Py_DECREF(st);
        Py_DECREF(args);
        args = all;
    }
    if (n->has_dstar) {
        PyObject *d = eval(n->kids[k++].get(), sc);
        if (!d) return fail();
        if (!PyDict_Check(d)) {
            Py_DECREF(d);
            PyErr_Format(PyExc_TypeError, "%s argument after ** must be a dictionary", callee_label(fn).c_str());
            return fail();
        }
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(d, &pos, &key, &value)) {
            // A name given both directly and through ** is refused: f(a=1, **{'a': 2}) raises the
            // TypeError and f is not called.
            if (PyDict_GetItem(kw, key)) {
                Py_DECREF(d);
                PyErr_Format(PyExc_TypeError, "%s got multiple values for keyword argument '%s'",
                             callee_label(fn).c_str(), PyString_Check(key) ? PyString_AS_STRING(key) : "?");
                return fail();
            }
            if (PyDict_SetItem(kw, key, value) < 0) {
                Py_DECREF(d);
                return fail();
            }
        }
        Py_DECREF(d);
    }
    PyObject *r = PyObject_Call(fn, args, kw);
    Py_DECREF(fn);
    Py_DECREF(args);
    Py_XDECREF(kw);
    return r;
}

// The central recursion over the tree. Every case returns a new reference, or null with an
// exception set, and gives back the references it took along the way on all paths. Subexpressions
// are evaluated from left to right, except in a dictionary display.
PyObject *eval(const Node *n, Scope &sc) {
    switch (n->kind) {
    case Nk::Int:
    case Nk::Long:
        if (n->overflow) {
            PyErr_SetString(PyExc_OverflowError, "integer literal too large for the host's int");
            return nullptr;
        }
        return make_int(n->ival, n->kind == Nk::Long);
    case Nk::Float: return PyFloat_FromDouble(n->fval);
    case Nk::Str: return PyString_FromStringAndSize(n->text.data(), Py_ssize_t(n->text.size()));
    case Nk::Name: return load_name(n->text, sc);
    case Nk::Tuple: return eval_tuple(n, 0, n->kids.size(), sc);
    case Nk::List: {
        PyObject *l = PyList_New(Py_ssize_t(n->kids.size()));
        if (!l) return nullptr;
        for (size_t i = 0; i < n->kids.size(); i++) {
            PyObject *v = eval(n->kids[i].get(), sc);
            if (!v) {
                Py_DECREF(l);
                return nullptr;
            }
            PyList_SET_ITEM(l, Py_ssize_t(i), v);
        }
        return l;
    }
    case Nk::Dict: {
        PyObject *d = PyDict_New();
        if (!d) return nullptr;
        // kids holds keys at even and values at odd positions. A repeated key overwrites the
        // earlier entry, since the pairs are stored in source order.
        for (size_t i = 0; i + 1 < n->kids.size(); i += 2) {
            // 2.5 evaluates the value before the key.
            PyObject *v = eval(n->kids[i + 1].get(), sc);
            if (!v) {
                Py_DECREF(d);
                return nullptr;
            }
            PyObject *k = eval(n->kids[i].get(), sc);
            int rc = k ? PyDict_SetItem(d, k, v) : -1;
            Py_XDECREF(k);
            Py_DECREF(v);
            if (rc < 0) {
                Py_DECREF(d);
                return nullptr;
            }
        }
        return d;
    }
    case Nk::Attr: {
        PyObject *o = eval(n->kids[0].get(), sc);
        if (!o) return nullptr;
        PyObject *r = PyObject_GetAttrString(o, n->text.c_str());
        Py_DECREF(o);
        return r;
    }
    case Nk::Subscript: {
        PyObject *o = eval(n->kids[0].get(), sc);
        if (!o) return nullptr;
        PyObject *k = eval(n->kids[1].get(), sc);
        if (!k) {
            Py_DECREF(o);
            return nullptr;
        }
        PyObject *r = PyObject_GetItem(o, k);
        Py_DECREF(o);
        Py_DECREF(k);
        return r;
    }
    case Nk::Slice: {
        // Same order as the kids: object, lower, upper, step. A missing bound stays null, which
        // slice_index() reads as not given.
        PyObject *parts[4] = {nullptr, nullptr, nullptr, nullptr};
        for (int i = 0; i < 4; i++) {
            if (!n->kids[i]) continue;
            parts[i] = eval(n->kids[i].get(), sc);
            if (!parts[i]) {
                for (int j = 0; j < i; j++) Py_XDECREF(parts[j]);
                return nullptr;
            }
        }
        PyObject *r = do_slice(parts[0], parts[1], parts[2], parts[3], n->has_star);
        for (PyObject *p : parts) Py_XDECREF(p);
        return r;
    }
    case Nk::Call: return eval_call(n, sc);
    case Nk::Unary: {
        PyObject *v = eval(n->kids[0].get(), sc);
        if (!v) return nullptr;
        PyObject *r = unary_op(n->text, v);
        Py_DECREF(v);
        return r;
    }
    case Nk::Binary: {
        PyObject *a = eval(n->kids[0].get(), sc);
        if (!a) return nullptr;
        PyObject *b = eval(n->kids[1].get(), sc);
        if (!b) {
            Py_DECREF(a);
            return nullptr;
        }
        PyObject *r;
        // The first five operators have an entry in the abstract layer, which also finds the
        // operands' special methods. The others are worked out in number_binop().
        const std::string &op = n->text;
        if (op == "+")
            r = PyNumber_Add(a, b);
        else if (op == "-")
            r = PyNumber_Subtract(a, b);
        else if (op == "*")
            r = PyNumber_Multiply(a, b);
        else if (op == "/")
            r = PyNumber_Divide(a, b);
        else if (op == "%")
            r = PyNumber_Remainder(a, b);
        else
            r = number_binop(op, a, b);
        Py_DECREF(a);
        Py_DECREF(b);
        return r;
    }
    case Nk::Compare: return eval_compare(n, sc);
    case Nk::And:
    case Nk::Or: {
        // Returns the operand that decided, as Python does.
        bool is_and = n->kind == Nk::And;
        PyObject *v = nullptr;
        for (size_t i = 0; i < n->kids.size(); i++) {
            v = eval(n->kids[i].get(), sc);
            if (!v) return nullptr;
            // The last operand is returned without a truth test, so its value is the result
            // whatever it is and its truth method is not called.
            if (i + 1 == n->kids.size()) break;
            int t = PyObject_IsTrue(v);
            if (t < 0) {
                Py_DECREF(v);
                return nullptr;
            }
            // "and" stops at the first false operand and "or" at the first true one. For "0 or 5"
            // the 0 is false, so it is released and 5 is returned; for "0 and 5" the 0 itself is
            // the result.
            if (bool(t) != is_and) break;
            Py_DECREF(v);
        }
        return v;
    }
    case Nk::Not: {
        PyObject *v = eval(n->kids[0].get(), sc);
        if (!v) return nullptr;
        int t = PyObject_IsTrue(v);
        Py_DECREF(v);
        if (t < 0) return nullptr;
        return PyBool_FromLong(!t);
    }
    case Nk::IfElse: {
        PyObject *c = eval(n->kids[0].get(), sc);
        if (!c) return nullptr;
        int t = PyObject_IsTrue(c);
        Py_DECREF(c);
        if (t < 0) return nullptr;
        // Only the chosen branch is evaluated, so "x if x else 1 / 0" raises nothing when x is
        // true.
        return eval(n->kids[t ? 1 : 2].get(), sc);
    }
    case Nk::ListComp: return eval_listcomp(n, sc);
    case Nk::GenExp: return make_generator(n, sc);
    case Nk::Backquote: {
        PyObject *v = eval(n->kids[0].get(), sc);
        if (!v) return nullptr;
        PyObject *r = PyObject_Repr(v);
        Py_DECREF(v);
        return r;
    }
    }
    PyErr_SetString(PyExc_SystemError, "unknown expression node");
    return nullptr;
}

}  // namespace

namespace {

// Evaluates a parsed expression. The interpreter runs compiled code in a frame of
// its own, so an expression that comes back here (a condition calling code that
// evaluates again) meets the recursion limit instead of exhausting the C stack.
PyObject *eval_tree(const std::shared_ptr<Node> &tree, PyObject *globals, PyObject *locals) {
    // Module-level code: with no locals of its own, the globals are the locals.
    if (!locals) locals = globals;
    // The expression is the caller's Python code, run on its behalf.
    _PyHost_RunAs as(kHostRunsPython);
    PyThreadState *ts = PyThreadState_Get();
    // The count is raised before the test and has to be lowered on both ways out, as the thread
    // state is shared with other running code. One evaluation counts as one level, however deep
    // its tree is.
    if (++ts->recursion_depth > Py_GetRecursionLimit()) {
        --ts->recursion_depth;
        PyErr_SetString(PyExc_RuntimeError, "maximum recursion depth exceeded");
        return nullptr;
    }
    Scope sc{globals, locals};
    sc.tree = &tree;
    PyObject *result = eval(tree.get(), sc);
    --ts->recursion_depth;
    return result;
}

// The other start symbols stand for statements, which this parser has no grammar for, so they are
// refused before the text is looked at.
bool eval_input_only(int start, const char *who) {
    if (start == Py_eval_input) return true;
    PyErr_Format(PyExc_SystemError, "%s: this host runs only Py_eval_input", who);
    return false;
}

}  // namespace

extern "C" PyObject *PyRun_StringFlags(const char *str, int start, PyObject *globals, PyObject *locals,
                                       PyCompilerFlags *flags) {
    (void)flags;  // no future features change how an expression evaluates here
    if (!str || !globals || !PyDict_Check(globals)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    if (!eval_input_only(start, "PyRun_StringFlags")) return nullptr;
    Parser parser(str, Lexer(str).run());
    // The tree goes into a shared pointer because generator expressions may keep it after this
    // function returns. A null tree means that the parser has already set the exception.
    std::shared_ptr<Node> tree(parser.parse_eval_input().release());
    if (!tree) return nullptr;
    return eval_tree(tree, globals, locals);
}

// The names an expression's code lists in co_names, as the compiler gathers them:
// every name it loads or binds and every attribute name, each once, in order of
// appearance (the names inside a comprehension too, a superset of the compiler's).
void collect_names(const Node *n, std::vector<std::string> &out) {
    // A slice without some of its bounds and a filter clause without a target both give null
    // nodes, so they are accepted here.
    if (!n) return;
    if (n->kind == Nk::Name) {
        bool seen = false;
        for (const std::string &s : out) seen = seen || s == n->text;
        if (!seen) out.push_back(n->text);
    }
    // The kids are visited before the attribute's own name, which gives "a.b.c" the order a, b, c.
    // In a comprehension the element's names come before those of its clauses.
    for (const NodeP &k : n->kids) collect_names(k.get(), out);
    if (n->kind == Nk::Attr) {
        bool seen = false;
        for (const std::string &s : out) seen = seen || s == n->text;
        if (!seen) out.push_back(n->text);
    }
    for (const Clause &c : n->clauses) {
        collect_names(c.target.get(), out);
        collect_names(c.expr.get(), out);
    }
}

// The code object of an expression: parsed completely here, as the compiler does, so
// that a syntax error is raised now and never at evaluation. Its co_code is the text
// (a new string each time, as each compilation makes new bytecode); the syntax
// errors name "<string>", whatever filename is given.
extern "C" PyObject *Py_CompileStringFlags(const char *str, const char *filename, int start,
                                           PyCompilerFlags *flags) {
    (void)flags;
    if (!str || !filename) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    if (!eval_input_only(start, "Py_CompileStringFlags")) return nullptr;
    Parser parser(str, Lexer(str).run());
    std::shared_ptr<Node> tree(parser.parse_eval_input().release());
    if (!tree) return nullptr;
    // The objects below are created one after the other without separate error exits. The joint
    // test before PyCode_New() catches any that failed, and the releases after it accept null.
    PyObject *text = PyString_FromStringAndSize(str, (Py_ssize_t)strlen(str));
    PyObject *consts = PyTuple_New(1); /* (None,), as the compiler's own */
    if (consts) {
        Py_INCREF(Py_None);
        PyTuple_SET_ITEM(consts, 0, Py_None);
    }
    std::vector<std::string> found;
    collect_names(tree.get(), found);
    PyObject *names = PyTuple_New((Py_ssize_t)found.size());
    for (size_t i = 0; names && i < found.size(); i++) {
        PyObject *s = PyString_FromString(found[i].c_str());
        if (!s) {
            // Sets names to null, so the joint test below fails and the exception from the string
            // is the one that is reported.
            Py_CLEAR(names);
            break;
        }
        PyTuple_SET_ITEM(names, (Py_ssize_t)i, s);
    }
    PyObject *varnames = PyTuple_New(0);
    PyObject *file = PyString_FromString(filename);
    PyObject *name = PyString_FromString("<module>");
    PyCodeObject *co = nullptr;
    if (text && consts && names && varnames && file && name)
        co = PyCode_New(0, 0, 0, CO_NOFREE, text, consts, names, varnames, nullptr, nullptr, file,
                        name, 1, nullptr);
    Py_XDECREF(text);
    Py_XDECREF(consts);
    Py_XDECREF(names);
    Py_XDECREF(varnames);
    Py_XDECREF(file);
    Py_XDECREF(name);
    if (!co) return nullptr;
    // Ties the parsed tree to the code object, sharing its ownership, so that PyEval_EvalCode()
    // can run it repeatedly without parsing the text again.
    _PyHost_SetCodeExpression(co, std::static_pointer_cast<void>(tree));
    return (PyObject *)co;
}

// Runs code compiled by Py_CompileStringFlags; the driver's module code (with its
// globals as its locals) runs as an import runs it. Other code needs a frame of the
// driver and is refused.
extern "C" PyObject *PyEval_EvalCode(PyCodeObject *co, PyObject *globals, PyObject *locals) {
    if (!co || co->ob_type != &PyCode_Type || !globals || !PyDict_Check(globals)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    std::shared_ptr<void> tree = _PyHost_CodeExpression(co);
    // A tree is attached by Py_CompileStringFlags(), so the void pointer can be cast back to Node.
    // Code without one is taken as module code and is accepted if its locals are missing or are
    // the globals themselves.
    if (tree) return eval_tree(std::static_pointer_cast<Node>(tree), globals, locals);
    if (!locals || locals == globals) return _PyHost_EvalModuleCode(co, globals);
    PyErr_SetString(PyExc_SystemError, "PyEval_EvalCode: this host runs such code only as a module");
    return nullptr;
}
