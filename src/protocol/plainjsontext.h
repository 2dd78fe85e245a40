// The outline of a JSON object text made of plain parts only.
#ifndef PLAINJSONTEXT_H
#define PLAINJSONTEXT_H

#include <QtCore/QVarLengthArray>
#include <QtCore/QtGlobal>

// A text is plain when it is one JSON object whose keys are printable ASCII
// with no escape, in any order and each once; whose strings are printable
// ASCII with no escape but \" \\ \/ \b \f \n \r \t; whose numbers are whole,
// of at most 15 digits and not -0; and whose other values are true, false,
// null, and objects and arrays of plain values, nested at most MaxDepth deep,
// MaxValues values in all (the outline takes some 50 bytes a value: a body
// of many small values is left to its document, which the decoded-size
// bound has already measured).
//
// For such a text, the document Qt's parser builds from it holds exactly
// what the text shows, so the indented layout of that document can be
// written from the text itself (IndentedJsonWriter::append with an outline)
// at a fraction of what walking the document costs. Any other text is
// refused, and only its document can be written.
//
// The outline points into the text, which has to outlive it.
class PlainJsonText
{
public:
    enum { MaxDepth = 64, MaxValues = 4096 };
    enum Kind : char { Literal, SlashedString, Object, Array };

    // Reads `text`; false when it is not plain, or not JSON at all.
    bool read(const char* text, qsizetype size);

    // Valid after a successful read(). Node 0 is the object the text holds;
    // a container's children come in the order they are written: an
    // object's by key, an array's as in the text.
    Kind kind(int node) const { return m_nodes[node].kind; }
    // The text of a literal (a string with its quotes, a number, true,
    // false or null), and of a string holding \/.
    const char* begin(int node) const { return m_nodes[node].begin; }
    const char* end(int node) const { return m_nodes[node].end; }
    // The key of a member of an object, with its quotes.
    const char* keyBegin(int node) const { return m_nodes[node].keyBegin; }
    const char* keyEnd(int node) const { return m_nodes[node].keyEnd; }
    int childCount(int node) const { return m_nodes[node].count; }
    int child(int node, int i) const { return m_order[m_nodes[node].first + i]; }

private:
    struct Node
    {
        const char* begin = nullptr;
        const char* end = nullptr;
        const char* keyBegin = nullptr;
        const char* keyEnd = nullptr;
        int first = 0;   // where the children start in m_order
        int count = 0;
        Kind kind = Literal;
    };

    int readValue(int depth);
    int readContainer(Kind kind, int depth);
    bool readString(bool key, bool* slashed);
    bool readNumber();
    bool readWord(const char* word, int size);
    void skipSpace();
    bool sortMembers(int* children, int count) const;

    QVarLengthArray<Node, 32> m_nodes;
    QVarLengthArray<int, 32> m_order;
    const char* m_at = nullptr;
    const char* m_end = nullptr;
};

#endif // PLAINJSONTEXT_H
