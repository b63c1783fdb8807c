/*
 * Turns a signature string into a tree of Layout nodes holding offsets, sizes and alignments, then
 * walks that tree to read, write, build or free raw record memory. SignatureParser produces the
 * tree; decode_at turns a record into a JSON value, while append_at writes the same content
 * straight out as text and has to agree with it. Building runs in a fixed order: zeroed storage,
 * construct_at, assign_at from JSON, and at the end destroy_at before the storage is freed. Record
 * ties these steps to one object's lifetime and owns everything its strings, vectors and array
 * views point to.
 */
#include "vistrel/record_codec.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "vistrel/datatype.h"

namespace Vistrel::codec {

namespace {

// The string a layout placed at `at`: the layout aligns every field for its type, which a
// plain cast from char* cannot show to 32-bit ARM's alignment check.
std::string* string_at(char* at) {
    // The bytes must already hold a live std::string, put there by construct_at, by a vector's own
    // storage or by the block that made the record. std::launder yields a pointer to that object
    // from a pointer that was only raw storage.
    return std::launder(static_cast<std::string*>(static_cast<void*>(at)));
}
const std::string* string_at(const char* at) {
    return std::launder(static_cast<const std::string*>(static_cast<const void*>(at)));
}

}  // namespace

namespace {

// The greatest float, widened to be compared with doubles.
constexpr auto kFloatMax = static_cast<double>(FLT_MAX);
// FLT_MAX plus half its last place: the least double that rounds to a float infinity.
constexpr double kFloatRoundsToInfinity = 0x1.ffffffp127;
// Guards the gap that assign_at relies on: doubles lying between the two constants are accepted
// and stored as FLT_MAX, so the bound must stay strictly above it.
static_assert(kFloatRoundsToInfinity > kFloatMax);

// Deep enough for any real record; bounds the recursion on hostile signatures.
constexpr int kMaxDepth = 32;

// Adds alignment - 1 and lets integer division drop the remainder: 5 at alignment 4 gives 8 / 4 *
// 4 = 8, and 8 stays 8. The alignment must not be zero; record() starts from 1 for that reason.
std::size_t round_up(std::size_t value, std::size_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// A vector member is a real std::vector of its element's C++ type, built, filled and freed
// through that type, so a record built here is the record a block declares. Only elements
// with a C++ type of their own can be; a group's type is the block's alone, and
// std::vector<bool> holds no bools, so those are refused when the signature is read.
template <class Fn>
decltype(auto) with_element_type(Layout::Kind element, Fn&& fn) {
    // Turns the run-time kind into a compile-time type by calling fn with a type_identity tag.
    // Every branch is instantiated and shares one deduced return type, so fn must return the same
    // type whatever the element is.
    switch (element) {
        case Layout::Kind::Int16:
            return fn(std::type_identity<std::int16_t>{});
        case Layout::Kind::Int32:
            return fn(std::type_identity<std::int32_t>{});
        case Layout::Kind::UInt32:
            return fn(std::type_identity<std::uint32_t>{});
        case Layout::Kind::Int64:
            return fn(std::type_identity<std::int64_t>{});
        case Layout::Kind::Float:
            return fn(std::type_identity<float>{});
        case Layout::Kind::String:
            return fn(std::type_identity<std::string>{});
        default:
            break;
    }
    // The parser refuses such vectors through vector_element(), so a layout that came from a
    // signature does not get here.
    throw std::logic_error("a vector's element has no C++ type of its own");
}

// Must accept the same kinds as with_element_type() has cases for. A kind accepted here alone
// would pass the check in the parser and then throw std::logic_error from the dispatch.
bool vector_element(Layout::Kind kind) {
    switch (kind) {
        case Layout::Kind::Int16:
        case Layout::Kind::Int32:
        case Layout::Kind::UInt32:
        case Layout::Kind::Int64:
        case Layout::Kind::Float:
        case Layout::Kind::String:
            return true;
        default:
            return false;
    }
}

template <class T>
std::vector<T>* vector_at(char* at) {
    // T must be the element type the vector was really created with, since the size and
    // destruction of its contents depend on it. Callers get T from with_element_type() on the
    // layout's element kind.
    return std::launder(static_cast<std::vector<T>*>(static_cast<void*>(at)));
}
template <class T>
const std::vector<T>* vector_at(const char* at) {
    return std::launder(static_cast<const std::vector<T>*>(static_cast<const void*>(at)));
}

// An array view: count, then a pointer to the first element.
struct ArrayRepr {
    std::uint32_t count;
    const char* elements;
};
// Pins the view's memory form to the one signatures promise: a 4-byte count, 4 bytes of padding,
// then the pointer at offset 8. Records made by blocks are read through this struct, so a
// different layout would misread them.
static_assert(sizeof(ArrayRepr) == 16 && offsetof(ArrayRepr, elements) == 8);

// The elements of a vector or an array view, as bytes, for the code that walks any element
// by its layout. Throws ValueError for a view that counts elements it has no pointer to.
struct ElementSpan {
    const char* first;
    std::size_t count;
};
// Gives vectors and array views one shape, so that decode_at and append_at can step through either
// by the element layout's size. The span borrows the record's memory and lasts only as long as the
// record is unchanged.
ElementSpan elements_of(const Layout& layout, const char* at) {
    if (layout.kind() == Layout::Kind::Array) {
        ArrayRepr repr;
        std::memcpy(&repr, at, sizeof repr);
        // A count of zero with a null pointer is a valid empty view, and the loops over the span
        // then never touch the pointer.
        if (repr.count != 0 && repr.elements == nullptr) {
            throw ValueError("array view of " + std::to_string(repr.count) +
                             " elements has no element pointer");
        }
        return {repr.elements, repr.count};
    }
    return with_element_type(layout.element().kind(), [at](auto type) {
        using T = typename decltype(type)::type;
        // The element type matters even for a mere count: a vector's size() is worked out from the
        // size of T.
        const auto* v = vector_at<T>(at);
        return ElementSpan{reinterpret_cast<const char*>(v->data()), v->size()};
    });
}

// Frees what ::operator new gave, sized like std::allocator frees it where the compiler has
// sized deallocation (clang needs -fsized-deallocation for it).
void free_storage(void* storage, std::size_t size) {
#if defined(__cpp_sized_deallocation)
    ::operator delete(storage, size);
#else
    (void)size;
    ::operator delete(storage);
#endif
}

// Keeps error messages printable: a letter shows as 'q', while a newline shows as \x0a. The cast
// to unsigned char stops a negative char from being sign-extended into a longer hex number.
std::string describe(char c) {
    if (c >= 0x20 && c < 0x7f) {
        return std::string("'") + c + "'";
    }
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned char>(c));
    return text;
}

}  // namespace

class SignatureParser {
  public:
    explicit SignatureParser(std::string_view signature) : text_(signature) {}

    // A signature with a single member yields that member's layout itself and not a record around
    // it. So "(xi)" and "xi" give the same two-member record, and "b" is a plain Bool.
    Layout parse() {
        if (text_.empty()) {
            fail("empty signature");
        }
        std::vector<Layout> members;
        while (pos_ < text_.size()) {
            members.push_back(parse_one(0));
        }
        if (members.size() == 1) {
            return std::move(members.front());
        }
        return record(std::move(members));
    }

  private:
    [[noreturn]] void fail(const std::string& what) const {
        throw SignatureError("bad signature \"" + std::string(text_) + "\": " + what);
    }

    // Places each member at the next multiple of its alignment, then rounds the total up. For
    // "(xi)nnn" the group has x at 0 and i at 8, ending at 12 and rounded to 16; the three n
    // follow at 16, 18 and 20, ending at 22, so the whole is 24 bytes at alignment 8.
    static Layout record(std::vector<Layout> members) {
        Layout result(Layout::Kind::Record, 0, 1);
        std::size_t offset = 0;
        for (auto& member : members) {
            offset = round_up(offset, member.alignment());
            result.alignment_ = std::max(result.alignment_, member.alignment());
            const std::size_t size = member.size();
            result.members_.push_back({offset, std::move(member)});
            offset += size;
        }
        // The tail padding is what makes size() usable as the step between array elements: without
        // it the second element of an array could start misaligned.
        result.size_ = round_up(offset, result.alignment_);
        return result;
    }

    // Reads one member and leaves pos_ just after it. Callers make sure that a character is left,
    // as the read below does not check. Both a group and an element type go one level deeper, and
    // since the finished layout is no deeper than this, the limit also bounds the recursive walks
    // over records.
    Layout parse_one(int depth) {
        if (depth >= kMaxDepth) {
            fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
        }
        const std::size_t at = pos_;
        const char c = text_[pos_++];
        switch (c) {
            case 'b':
                return Layout(Layout::Kind::Bool, 1, 1);
            case 'n':
                return Layout(Layout::Kind::Int16, 2, 2);
            case 'i':
                return Layout(Layout::Kind::Int32, 4, 4);
            case 'u':
                return Layout(Layout::Kind::UInt32, 4, 4);
            case 'x':
                return Layout(Layout::Kind::Int64, 8, 8);
            case 'f':
                return Layout(Layout::Kind::Float, 4, 4);
            case 's':
                return Layout(Layout::Kind::String, sizeof(std::string), alignof(std::string));
            case 'v':
            case 'a': {
                // A trailing 'v' or 'a' must stop here, because the recursive call would read past
                // the end of the text.
                if (pos_ == text_.size()) {
                    fail(describe(c) + " at offset " + std::to_string(at) + " has no element type");
                }
                Layout element = parse_one(depth + 1);
                // Refuses "vb", "v(xi)" and also nested containers such as "vvf", while "avf" and
                // "ab" pass. The check must come before with_element_type() below, which throws a
                // std::logic_error instead of a SignatureError for these kinds.
                if (c == 'v' && !vector_element(element.kind())) {
                    fail("a vector at offset " + std::to_string(at) + " holds \"" +
                         element.signature() +
                         "\"; a vector's elements are one of n i u x f s (an array view 'a' "
                         "takes any)");
                }
                Layout result =
                    c == 'v' ? with_element_type(
                                   element.kind(),
                                   [](auto type) {
                                       using V = std::vector<typename decltype(type)::type>;
                                       // The size and alignment come from the actual std::vector
                                       // type of this build, so the offsets of later members match
                                       // those in the block's own struct.
                                       return Layout(Layout::Kind::Vector, sizeof(V), alignof(V));
                                   })
                             : Layout(Layout::Kind::Array, sizeof(ArrayRepr), alignof(ArrayRepr));
                // The element is stored as the only member, at offset 0, which is where element()
                // looks for it.
                result.members_.push_back({0, std::move(element)});
                return result;
            }
            case '(': {
                std::vector<Layout> members;
                while (pos_ < text_.size() && text_[pos_] != ')') {
                    members.push_back(parse_one(depth + 1));
                }
                // The loop ends either at ')' or at the end of the text; only the first is a
                // closed group, and the increment below steps over its bracket.
                if (pos_ == text_.size()) {
                    fail("'(' at offset " + std::to_string(at) + " is not closed");
                }
                ++pos_;
                // An empty group would have size 0, so the elements of an array of them would all
                // share one address.
                if (members.empty()) {
                    fail("empty group at offset " + std::to_string(at));
                }
                return record(std::move(members));
            }
            case ')':
                // Inside a group the loop above consumes the closing bracket, so this is reached
                // for a stray bracket at the top level, or for one that stands where an element
                // type should be, as in "(a)".
                fail("')' at offset " + std::to_string(at) + " closes nothing");
            default:
                fail("unknown letter " + describe(c) + " at offset " + std::to_string(at));
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

Layout Layout::parse(std::string_view signature) {
    return SignatureParser(signature).parse();
}

Layout Layout::of(const Datatype& datatype) {
    const std::string_view signature = datatype.signature();
    // Reported apart from an empty string given to parse(), so that the message names the datatype
    // id and not just an empty signature.
    if (signature.empty()) {
        throw SignatureError("datatype \"" + datatype.id() + "\" has no signature");
    }
    return parse(signature);
}

const Layout& Layout::element() const {
    if (kind_ != Kind::Vector && kind_ != Kind::Array) {
        throw std::logic_error("only vectors and array views have an element type");
    }
    return members_.front().layout;
}

// Rebuilds the text from the tree, so it is canonical and not a copy of the input: a layout parsed
// from "(xi)" gives "xi". Brackets are added only by member_signature(), when a record sits inside
// something else.
std::string Layout::signature() const {
    switch (kind_) {
        case Kind::Bool:
            return "b";
        case Kind::Int16:
            return "n";
        case Kind::Int32:
            return "i";
        case Kind::UInt32:
            return "u";
        case Kind::Int64:
            return "x";
        case Kind::Float:
            return "f";
        case Kind::String:
            return "s";
        case Kind::Vector:
            return "v" + element().member_signature();
        case Kind::Array:
            return "a" + element().member_signature();
        case Kind::Record:
            break;
    }
    std::string result;
    for (const auto& member : members_) {
        result += member.layout.member_signature();
    }
    return result;
}

std::string Layout::member_signature() const {
    // Without the brackets an array of "(xi)" would print as "axi", which parses as an array of x
    // followed by an i.
    return kind_ == Kind::Record ? "(" + signature() + ")" : signature();
}

namespace {

template <class T>
T load(const char* at) {
    T value;
    // Copying the bytes avoids any demand on alignment or on the type of the object at that
    // address; T must be trivially copyable.
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <class T>
void store(char* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

nlohmann::json decode_at(const Layout& layout, const char* at) {
    using Kind = Layout::Kind;
    switch (layout.kind()) {
        case Kind::Bool:
            // Read as a byte and compared with zero, so that a stored value other than 0 or 1
            // still decodes as true; loading it as a bool would be undefined.
            return load<std::uint8_t>(at) != 0;
        case Kind::Int16:
            return load<std::int16_t>(at);
        case Kind::Int32:
            return load<std::int32_t>(at);
        case Kind::UInt32:
            return load<std::uint32_t>(at);
        case Kind::Int64:
            return load<std::int64_t>(at);
        case Kind::Float:
            // A plain widening would show the binary error of the float: 0.1f would come out as
            // 0.10000000149 and not as 0.1.
            return shortest_decimal(load<float>(at));
        case Kind::String:
            return *string_at(at);
        case Kind::Vector:
        case Kind::Array: {
            const ElementSpan elements = elements_of(layout, at);
            const std::size_t step = layout.element().size();
            auto result = nlohmann::json::array();
            for (std::size_t k = 0; k < elements.count; ++k) {
                result.push_back(decode_at(layout.element(), elements.first + k * step));
            }
            return result;
        }
        case Kind::Record:
            break;
    }
    // A record of one member is written as the member itself, with no array around it. assign_at
    // and append_at follow the same rule, and all three must agree for a record to survive the
    // trip through JSON.
    if (layout.members().size() == 1) {
        return decode_at(layout.members().front().layout, at + layout.members().front().offset);
    }
    auto result = nlohmann::json::array();
    for (const auto& member : layout.members()) {
        result.push_back(decode_at(member.layout, at + member.offset));
    }
    return result;
}

// Builds, at raw zeroed storage, a record with every member zero or empty.
void construct_at(const Layout& layout, char* at) {
    switch (layout.kind()) {
        case Layout::Kind::String:
            // Zero bytes are not a valid std::string or std::vector, so these two kinds need
            // placement new. Numbers and bools need nothing, as the caller has already zeroed the
            // storage.
            new (at) std::string();
            return;
        case Layout::Kind::Vector:
            with_element_type(layout.element().kind(), [at](auto type) {
                new (at) std::vector<typename decltype(type)::type>();
            });
            return;
        case Layout::Kind::Record:
            for (const auto& member : layout.members()) {
                construct_at(member.layout, at + member.offset);
            }
            return;
        default:
            // Zero bytes are an empty array view.
            return;
    }
}

void destroy_at(const Layout& layout, char* at);

void destroy_elements(const Layout& element, char* first, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        destroy_at(element, first + k * element.size());
    }
}

// Ends the life of what construct_at and assign_at made. It must not be used on a record a block
// built, because it takes the elements of an array view as its own and frees them, while such a
// view may only borrow them.
void destroy_at(const Layout& layout, char* at) {
    switch (layout.kind()) {
        case Layout::Kind::String:
            std::destroy_at(string_at(at));
            return;
        case Layout::Kind::Vector:
            with_element_type(layout.element().kind(), [at](auto type) {
                std::destroy_at(vector_at<typename decltype(type)::type>(at));
            });
            return;
        case Layout::Kind::Array: {
            const auto repr = load<ArrayRepr>(at);
            if (repr.elements != nullptr) {
                char* first = const_cast<char*>(repr.elements);
                // The elements go first, since they may own strings, vectors or further views that
                // would be lost once their storage is freed.
                destroy_elements(layout.element(), first, repr.count);
                // The size has to equal the one make_elements() asked for, count times the
                // element's padded size, because sized deallocation is given it.
                free_storage(first, repr.count * layout.element().size());
            }
            // Leaves an empty view behind, so no pointer to the freed elements remains in the
            // record.
            store(at, ArrayRepr{});
            return;
        }
        case Layout::Kind::Record:
            for (const auto& member : layout.members()) {
                destroy_at(member.layout, at + member.offset);
            }
            return;
        default:
            return;
    }
}

// Zeroed storage for `count` elements, each constructed empty.
char* make_elements(const Layout& element, std::size_t count) {
    auto* first = static_cast<char*>(::operator new(count* element.size()));
    // construct_at relies on this: it leaves numbers, bools and array views untouched and counts
    // on their bytes being zero.
    std::memset(first, 0, count * element.size());
    for (std::size_t k = 0; k < count; ++k) {
        construct_at(element, first + k * element.size());
    }
    return first;
}

[[noreturn]] void mismatch(const std::string& path, const std::string& expected,
                           const nlohmann::json& value) {
    // Replacing invalid UTF-8 keeps dump() from throwing an exception of its own, which would hide
    // the ValueError. Long values are cut to 37 characters plus three dots, so a big array does
    // not flood the message.
    std::string shown = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (shown.size() > 40) {
        shown = shown.substr(0, 37) + "...";
    }
    throw ValueError(path + ": expected " + expected + ", got " + shown);
}

template <class T>
T integer(const nlohmann::json& value, const std::string& path, const char* what) {
    const std::string expected = std::string("an integer (") + what + ")";
    // A number written with a fraction is refused even when it is whole: 3.0 is a float to the
    // JSON library and does not fit an integer member.
    if (!value.is_number_integer()) {
        mismatch(path, expected, value);
    }
    // The library keeps signed and unsigned integers apart, and its parser stores non-negative
    // ones as unsigned. Comparing as uint64_t covers the full range: for int16, 40000 exceeds
    // 32767 and is refused, and for int64 so is 2^63.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            mismatch(path, expected, value);
        }
        return static_cast<T>(v);
    }
    const auto v = value.get<std::int64_t>();
    // The lower bound is compared as signed, which refuses -1 for an unsigned member, whose
    // minimum is 0. The upper bound is compared as unsigned only when v is positive, because a
    // negative value would turn into a huge one.
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<std::uint64_t>(v) >
                      static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
        mismatch(path, expected, value);
    }
    return static_cast<T>(v);
}

// Fills a record built by construct_at. On a throw the record stays destructible.
void assign_at(const Layout& layout, char* at, const nlohmann::json& value,
               const std::string& path) {
    using Kind = Layout::Kind;
    // Expects a freshly constructed record, since storing a new array view overwrites the old
    // pointer without freeing it. The path grows with the descent: for "fvf", the value [0.01,
    // ["x"]] fails at member 1, element 0, and is reported as value[1][0].
    switch (layout.kind()) {
        case Kind::Bool:
            if (value.is_boolean()) {
                store<std::uint8_t>(at, value.get<bool>() ? 1 : 0);
            } else {
                mismatch(path, "a boolean", value);
            }
            return;
        case Kind::Int16:
            store(at, integer<std::int16_t>(value, path, "16-bit"));
            return;
        case Kind::Int32:
            store(at, integer<std::int32_t>(value, path, "32-bit"));
            return;
        case Kind::UInt32:
            store(at, integer<std::uint32_t>(value, path, "unsigned 32-bit"));
            return;
        case Kind::Int64:
            store(at, integer<std::int64_t>(value, path, "64-bit"));
            return;
        case Kind::Float: {
            if (!value.is_number()) {
                mismatch(path, "a number", value);
            }
            const double v = value.get<double>();
            // Numbers up to half a last place above FLT_MAX round to it; among them is
            // 3.4028235e38, the shortest decimal that decode gives for FLT_MAX.
            if (!(std::fabs(v) < kFloatRoundsToInfinity)) {
                // The negated comparison also catches NaN, for which every ordering test is false;
                // infinities fail it as well.
                mismatch(path, "a number within float range", value);
            }
            // Values in the narrow band above FLT_MAX are clamped by hand with their sign kept. So
            // 3.4028235e38, slightly more than FLT_MAX, is stored as FLT_MAX, and decoding that
            // gives the same decimal again.
            const float stored = std::fabs(v) <= kFloatMax ? static_cast<float>(v)
                                 : v < 0                   ? -FLT_MAX
                                                           : FLT_MAX;
            store<float>(at, stored);
            return;
        }
        case Kind::String:
            if (!value.is_string()) {
                mismatch(path, "a string", value);
            }
            *string_at(at) = value.get<std::string>();
            return;
        case Kind::Vector:
        case Kind::Array: {
            if (!value.is_array()) {
                mismatch(path, "an array", value);
            }
            const Layout& element = layout.element();
            const std::size_t count = value.size();
            // Checked before the count is narrowed to the view's 32-bit field, where a larger one
            // would silently wrap.
            if (layout.kind() == Kind::Array && count > std::numeric_limits<std::uint32_t>::max()) {
                mismatch(path, "at most 2^32-1 elements", value);
            }
            if (count == 0) {
                // construct_at has already made an empty vector or view, so a zero-sized array
                // costs no allocation and a view keeps its null pointer.
                return;
            }
            char* first = nullptr;
            if (layout.kind() == Kind::Vector) {
                first = with_element_type(element.kind(), [at, count](auto type) {
                    auto* v = vector_at<typename decltype(type)::type>(at);
                    // All elements exist before the first is filled, and the vector is not resized
                    // again, so the pointer returned here stays valid through the loop below.
                    v->resize(count);
                    return reinterpret_cast<char*>(v->data());
                });
            } else {
                first = make_elements(element, count);
                // The view is stored before its elements are filled. If a later element does not
                // fit and throws, destroy_at finds the pointer and count in the record and frees
                // them all, including those still empty.
                store(at, ArrayRepr{static_cast<std::uint32_t>(count), first});
            }
            for (std::size_t k = 0; k < count; ++k) {
                assign_at(element, first + k * element.size(), value[k],
                          path + "[" + std::to_string(k) + "]");
            }
            return;
        }
        case Kind::Record:
            break;
    }
    const auto& members = layout.members();
    if (members.size() == 1) {
        assign_at(members.front().layout, at + members.front().offset, value, path);
        return;
    }
    // The count must match exactly: neither missing trailing members nor extra ones are accepted,
    // so "xi" takes [1, 500] but not [1].
    if (!value.is_array() || value.size() != members.size()) {
        mismatch(path,
                 "an array of " + std::to_string(members.size()) + " members (" +
                     layout.signature() + ")",
                 value);
    }
    for (std::size_t k = 0; k < members.size(); ++k) {
        assign_at(members[k].layout, at + members[k].offset, value[k],
                  path + "[" + std::to_string(k) + "]");
    }
}

}  // namespace

double shortest_decimal(float value) {
    // Infinity and NaN have no decimal to shorten; they pass through and become null when the JSON
    // is dumped.
    if (!std::isfinite(value)) {
        return static_cast<double>(value);
    }
    char text[32];
    // Prints the float with the fewest digits that identify it, then reads those digits back as a
    // double. For 0.1f the text is "0.1" and the result is the double nearest to 0.1.
    const auto printed = std::to_chars(text, text + sizeof text, value);
    auto result = static_cast<double>(value);
    std::from_chars(text, printed.ptr, result);
    return result;
}

namespace {

// Where text goes: a growing string, or a fixed span that notes when the text does not fit
// (the caller then writes it again into a string).
struct StringOut {
    std::string& s;
    void put(char c) { s += c; }
    void put(const char* text, std::size_t n) { s.append(text, n); }
};

struct SpanOut {
    char* at;
    char* end;
    // Once set, this stays set. Later, shorter pieces may still be written after one that did not
    // fit, so the bytes in the span mean nothing when it is true.
    bool full = false;
    void put(char c) {
        if (at != end) {
            *at++ = c;
        } else {
            full = true;
        }
    }
    void put(const char* text, std::size_t n) {
        // A piece is written whole or not at all, and the test is on the room left, so no pointer
        // is formed past the end.
        if (static_cast<std::size_t>(end - at) >= n) {
            std::memcpy(at, text, n);
            at += n;
        } else {
            full = true;
        }
    }
};

template <class Out>
void put_literal(Out& out, std::string_view text) {
    out.put(text.data(), text.size());
}

template <class Out, class T>
void append_integer(Out& out, T value) {
    // Enough for the longest case, the lowest int64, which takes 20 characters with its sign.
    char text[24];
    const auto printed = std::to_chars(text, text + sizeof text, value);
    out.put(text, static_cast<std::size_t>(printed.ptr - text));
}

// Into a span, printed in place.
template <class T>
void append_integer(SpanOut& out, T value) {
    // This overload is more specialised than the generic one, so spans pick it and skip the copy.
    // When the room is too small, out.at stays where it was and only the flag changes.
    const auto printed = std::to_chars(out.at, out.end, value);
    if (printed.ec == std::errc{}) {
        out.at = printed.ptr;
    } else {
        out.full = true;
    }
}

template <class Out>
void append_float(Out& out, float value) {
    // Must come first: neither the whole-number path nor the library's formatter below handles
    // infinity or NaN.
    if (!std::isfinite(value)) {
        put_literal(out, "null");
        return;
    }
    // A whole number below 2^24 is its own shortest decimal, exact as a double, which the
    // JSON library prints as its digits and ".0" (zero as "0.0" or "-0.0").
    if (const float magnitude = std::fabs(value);
        magnitude < 16777216.0f && magnitude == std::trunc(magnitude)) {
        // signbit and not a comparison with zero, because -0.0 is not less than zero yet must
        // print as "-0.0".
        if (std::signbit(value)) {
            out.put('-');
        }
        // The magnitude is whole and below 2^24, so the cast loses nothing: 35.0f gives "35" and
        // then ".0".
        append_integer(out, static_cast<std::uint32_t>(magnitude));
        put_literal(out, ".0");
        return;
    }
    char text[64];
    char* end = nlohmann::detail::to_chars(text, text + sizeof text, shortest_decimal(value));
    out.put(text, static_cast<std::size_t>(end - text));
}

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// An ASCII string, quoted and escaped as the JSON library writes it.
template <class Out>
void put_ascii_string(Out& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.put('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                put_literal(out, "\\\"");
                break;
            case '\\':
                put_literal(out, "\\\\");
                break;
            case '\b':
                put_literal(out, "\\b");
                break;
            case '\f':
                put_literal(out, "\\f");
                break;
            case '\n':
                put_literal(out, "\\n");
                break;
            case '\r':
                put_literal(out, "\\r");
                break;
            case '\t':
                put_literal(out, "\\t");
                break;
            default:
                if (byte < 0x20) {
                    put_literal(out, "\\u00");
                    out.put(kHex[byte >> 4]);
                    out.put(kHex[byte & 0xf]);
                } else {
                    out.put(c);
                }
        }
    }
    out.put('"');
}

// Into a span, as append_json_string() writes it; text with bytes above 0x7f is left to
// the string path, which checks its UTF-8 as the JSON library does.
void append_string(SpanOut& out, std::string_view text) {
    if (!is_ascii(text)) {
        // Marking the span as full makes the caller see null, the same answer as for text that is
        // too long, so both cases end in the string form.
        out.full = true;
        return;
    }
    put_ascii_string(out, text);
}

template <class Out>
void append_at(Out& out, const Layout& layout, const char* at) {
    using Kind = Layout::Kind;
    switch (layout.kind()) {
        case Kind::Bool:
            put_literal(out, load<std::uint8_t>(at) != 0 ? "true" : "false");
            return;
        case Kind::Int16:
            append_integer(out, load<std::int16_t>(at));
            return;
        case Kind::Int32:
            append_integer(out, load<std::int32_t>(at));
            return;
        case Kind::UInt32:
            append_integer(out, load<std::uint32_t>(at));
            return;
        case Kind::Int64:
            append_integer(out, load<std::int64_t>(at));
            return;
        case Kind::Float:
            append_float(out, load<float>(at));
            return;
        case Kind::String: {
            const auto& text = *string_at(at);
            // Chosen at compile time: a growing string can take the library's UTF-8 path, while a
            // span has to give up on such text.
            if constexpr (std::is_same_v<Out, StringOut>) {
                append_json_string(out.s, text);
            } else {
                append_string(out, text);
            }
            return;
        }
        case Kind::Vector:
        case Kind::Array: {
            // Throws for a view with a count but no pointer, before the opening bracket is
            // written; whatever came earlier in the record has already been appended.
            const ElementSpan elements = elements_of(layout, at);
            const std::size_t step = layout.element().size();
            out.put('[');
            for (std::size_t k = 0; k < elements.count; ++k) {
                if (k != 0) {
                    out.put(',');
                }
                append_at(out, layout.element(), elements.first + k * step);
            }
            out.put(']');
            return;
        }
        case Kind::Record:
            break;
    }
    if (layout.members().size() == 1) {
        append_at(out, layout.members().front().layout, at + layout.members().front().offset);
        return;
    }
    out.put('[');
    bool first = true;
    for (const auto& member : layout.members()) {
        if (!first) {
            out.put(',');
        }
        first = false;
        append_at(out, member.layout, at + member.offset);
    }
    out.put(']');
}

}  // namespace

void append_json(std::string& out, const Layout& layout, const void* record) {
    if (record == nullptr) {
        throw ValueError("no record to decode");
    }
    StringOut to{out};
    append_at(to, layout, static_cast<const char*>(record));
}

char* append_json(char* at, char* end, const Layout& layout, const void* record) {
    if (record == nullptr) {
        throw ValueError("no record to decode");
    }
    SpanOut to{at, end};
    append_at(to, layout, static_cast<const char*>(record));
    // The result points just past the last character, and no terminating zero is written. On null
    // the span may hold part of the text, which the caller must ignore.
    return to.full ? nullptr : to.at;
}

// The float's shortest decimal, read as a double and printed by the JSON library's own
// double formatter, as decode()'s value was: its digits are not always the shortest for
// the double (about 1 float in 15 prints longer, 1.3053e-41 as 1.3053000000000001e-41),
// so std::to_chars of the float alone would change the text. Non-finite is null.
void append_json_float(std::string& out, float value) {
    StringOut to{out};
    append_float(to, value);
}

void append_json_string(std::string& out, std::string_view text) {
    if (!is_ascii(text)) {
        // UTF-8 checking and replacement as the JSON library does them.
        out += nlohmann::json(std::string(text))
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    StringOut to{out};
    put_ascii_string(to, text);
}

nlohmann::json decode(const Layout& layout, const void* record) {
    if (record == nullptr) {
        throw ValueError("no record to decode");
    }
    return decode_at(layout, static_cast<const char*>(record));
}

Record::Record(Layout layout) : layout_(std::move(layout)) {
    // The plain operator new gives storage aligned for the ordinary types a signature can name.
    // The order is fixed: zero the bytes first, then construct, as construct_at leaves most kinds
    // untouched.
    storage_ = ::operator new(layout_.size());
    std::memset(storage_, 0, layout_.size());
    construct_at(layout_, static_cast<char*>(storage_));
}

// Delegates first, so that a complete, empty record exists before any JSON is read and a failed
// fill always has something well formed to tear down.
Record::Record(Layout layout, const nlohmann::json& value) : Record(std::move(layout)) {
    try {
        assign_at(layout_, static_cast<char*>(storage_), value, "value");
    } catch (...) {
        // As the delegated constructor has finished, the destructor runs too when this rethrows.
        // release() nulls the pointer, so that second call does nothing.
        release();
        throw;
    }
}

Record::~Record() {
    release();
}

// Taking the pointer leaves the other record with null storage, so its destructor frees nothing.
// It may still be destroyed or assigned to, but its data() is null. The memory itself does not
// move, so addresses within the record stay valid.
Record::Record(Record&& other) noexcept
    : layout_(std::move(other.layout_)), storage_(std::exchange(other.storage_, nullptr)) {}

Record& Record::operator=(Record&& other) noexcept {
    // Without this test, assigning a record to itself would free the storage it is about to keep.
    if (this != &other) {
        // Has to run before layout_ is replaced, because the old layout is what tells how to
        // destroy and size the old storage.
        release();
        layout_ = std::move(other.layout_);
        storage_ = std::exchange(other.storage_, nullptr);
    }
    return *this;
}

void Record::release() {
    if (storage_ != nullptr) {
        // Members are destroyed while the storage is still there, then the block is freed with the
        // size it was allocated with. Nulling the pointer afterwards makes repeated calls
        // harmless.
        destroy_at(layout_, static_cast<char*>(storage_));
        free_storage(storage_, layout_.size());
        storage_ = nullptr;
    }
}

}  // namespace Vistrel::codec
