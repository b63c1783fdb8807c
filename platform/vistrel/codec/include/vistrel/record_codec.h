#pragma once

// Records by signature. The signature in a well-known datatype id fixes the in-memory layout
// of the record that travels over the port, so the host can read and build any record
// without knowing its C++ type:
//
//   b bool (1 byte)    n int16 (2)    i int32 (4)    u uint32 (4)    x int64 (8)
//   f float (4)        s std::string (8-aligned)
//   v<elem>  std::vector of <elem>, which is one of n i u x f s: built and freed as that
//            std::vector type (a group has no C++ type the host knows, and std::vector<bool>
//            holds no bools, so "vb" and "v(...)" are refused; an array view takes them)
//   a<elem>  view: uint32 count, then a pointer to the first element (16 bytes, 8-aligned)
//   (...)    nested record, aligned to its largest member
//
// Members sit at their natural alignment, and a record's size is rounded up to its own
// alignment.
//
// JSON form: a record (the whole signature, or a group) with one member is that member;
// with several it is an array of its members in order. b is true/false, the integers are
// JSON integers, f a number, s a string, v and a arrays of their elements. So "xi" is
// [seconds, microseconds], "fvf" is [0.01, [2.0, 1.0]], "a((xi)nnn)" is
// [[[1, 500], 3, 4, 5], ...] and "b" is just true.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Vistrel {
class Datatype;
}

namespace Vistrel::codec {

// A signature that does not parse, or an id that has none.
class SignatureError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// A JSON value that does not fit the layout, or a record that cannot be read (an array
// view with elements but no pointer).
class ValueError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The layout of one member (or of a whole record). Value type, cheap enough to copy.
class Layout {
  public:
    enum class Kind { Bool, Int16, Int32, UInt32, Int64, Float, String, Vector, Array, Record };

    struct Member;

    // Parses a signature such as "a((xi)nnn)". Throws SignatureError.
    static Layout parse(std::string_view signature);
    // The layout of a well-known id's signature. Throws SignatureError for other ids.
    static Layout of(const Datatype& datatype);

    Kind kind() const { return kind_; }
    std::size_t size() const { return size_; }
    std::size_t alignment() const { return alignment_; }
    // Record: its members. Vector and Array: one member at offset 0, the element.
    const std::vector<Member>& members() const { return members_; }
    const Layout& element() const;
    // The signature this layout was built from, in canonical form.
    std::string signature() const;

  private:
    // As a member of another record: groups in brackets.
    std::string member_signature() const;
    // Defined below Member: clang instantiates the members' vector here otherwise, while
    // Member is still incomplete.
    Layout(Kind kind, std::size_t size, std::size_t alignment);
    friend class SignatureParser;

    Kind kind_;
    std::size_t size_;
    std::size_t alignment_;
    std::vector<Member> members_;
};

struct Layout::Member {
    std::size_t offset;
    Layout layout;
};

inline Layout::Layout(Kind kind, std::size_t size, std::size_t alignment)
    : kind_(kind), size_(size), alignment_(alignment) {}

// Reads the record at `record` (laid out as `layout`) into JSON. Strings that are not valid
// UTF-8 are kept as they are; dump them with error_handler_t::replace.
nlohmann::json decode(const Layout& layout, const void* record);

// Appends the record's JSON form as text, exactly as decode()'s value dumps it (compact,
// invalid UTF-8 replaced), without building the value: no allocation beyond `out`'s
// growth, except for strings holding bytes above 0x7f. Throws ValueError as decode() does;
// what was appended before the throw stays in `out`.
void append_json(std::string& out, const Layout& layout, const void* record);
// The same text into [at, end): returns where it ends, or null when it does not fit (or
// holds text that only the string form writes); throws as the string form does.
char* append_json(char* at, char* end, const Layout& layout, const void* record);
// One piece of that text: a float (its shortest decimal), a string.
void append_json_float(std::string& out, float value);
void append_json_string(std::string& out, std::string_view text);

// A float as the shortest decimal that reads back as it, so 0.1f shows as 0.1 and not
// 0.10000000149.
double shortest_decimal(float value);

// A record built from JSON, owning everything it points to: it constructs and destroys its
// strings and vectors, and owns the elements of its array views. Move-only.
class Record {
  public:
    // Throws ValueError naming the first member that does not fit.
    Record(Layout layout, const nlohmann::json& value);
    // A record with every member zero or empty.
    explicit Record(Layout layout);
    ~Record();
    Record(Record&& other) noexcept;
    Record& operator=(Record&& other) noexcept;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    const Layout& layout() const { return layout_; }
    const void* data() const { return storage_; }
    void* data() { return storage_; }
    nlohmann::json to_json() const { return decode(layout_, storage_); }

  private:
    void release();

    Layout layout_;
    void* storage_ = nullptr;
};

}  // namespace Vistrel::codec
