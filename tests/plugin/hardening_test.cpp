// The hardening of the built plug-in, read off its ELF file: what a distribution's
// hardening check would report, and what `readelf -n` shows of branch protection.

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

class ElfFile {
  public:
    explicit ElfFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        // The stream is opened at its end, so tellg() gives the size. For a file that did not open
        // it gives -1, which the clamp turns into an empty buffer and so an invalid image.
        bytes_.resize(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
        in.seekg(0);
        in.read(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
        // The size test must come first: the two after it read the identification bytes at the
        // start of the buffer.
        if (bytes_.size() < sizeof(Elf64_Ehdr) ||
            std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0 || bytes_[EI_CLASS] != ELFCLASS64) {
            bytes_.clear();
            return;
        }
        header_ = read<Elf64_Ehdr>(0);
        for (unsigned i = 0; i < header_.e_phnum; ++i) {
            // The step is the entry size the header states, not sizeof(Elf64_Phdr), so the table
            // is walked with the file's own stride.
            segments_.push_back(read<Elf64_Phdr>(header_.e_phoff + i * header_.e_phentsize));
        }
        for (unsigned i = 0; i < header_.e_shnum; ++i) {
            sections_.push_back(read<Elf64_Shdr>(header_.e_shoff + i * header_.e_shentsize));
        }
    }

    bool valid() const { return !bytes_.empty(); }
    unsigned machine() const { return header_.e_machine; }

    std::optional<Elf64_Phdr> segment(std::uint32_t type) const {
        for (const auto& s : segments_) {
            if (s.p_type == type) {
                return s;
            }
        }
        return std::nullopt;
    }

    // The dynamic entries' values for a tag (none when absent).
    std::vector<std::uint64_t> dynamic(std::int64_t tag) const {
        std::vector<std::uint64_t> values;
        if (const auto d = segment(PT_DYNAMIC)) {
            // File offsets are used because the image is not mapped. The bound is p_filesz, and
            // DT_NULL usually ends the walk earlier, as the table may be padded after it.
            for (std::uint64_t at = d->p_offset;
                 at + sizeof(Elf64_Dyn) <= d->p_offset + d->p_filesz; at += sizeof(Elf64_Dyn)) {
                const auto entry = read<Elf64_Dyn>(at);
                if (entry.d_tag == DT_NULL) {
                    break;
                }
                if (entry.d_tag == tag) {
                    values.push_back(entry.d_un.d_val);
                }
            }
        }
        return values;
    }

    // The dynamic symbols, with the file offset of the code of those defined.
    struct Symbol {
        std::string name;
        bool defined;
        std::uint64_t offset;
    };
    std::vector<Symbol> dynamic_symbols() const {
        std::vector<Symbol> out;
        for (const auto& s : sections_) {
            if (s.sh_type != SHT_DYNSYM || s.sh_link >= sections_.size()) {
                continue;
            }
            const auto& strings = sections_[s.sh_link];
            // Entry 0 of a symbol table is the reserved null symbol, so the walk starts one entry
            // in. Names are offsets into the string table that sh_link points to.
            for (std::uint64_t at = s.sh_offset + sizeof(Elf64_Sym); at < s.sh_offset + s.sh_size;
                 at += sizeof(Elf64_Sym)) {
                const auto sym = read<Elf64_Sym>(at);
                out.push_back({std::string(bytes_.data() + strings.sh_offset + sym.st_name),
                               sym.st_shndx != SHN_UNDEF, file_offset(sym.st_value)});
            }
        }
        return out;
    }

    struct Note {
        std::string owner;
        std::uint32_t type;
        std::vector<char> desc;
    };
    // The notes of every PT_NOTE segment, as the loader and `readelf -n` see them.
    std::vector<Note> notes() const {
        std::vector<Note> out;
        for (const auto& s : segments_) {
            if (s.p_type != PT_NOTE) {
                continue;
            }
            for (std::uint64_t at = s.p_offset;
                 at + sizeof(Elf64_Nhdr) <= s.p_offset + s.p_filesz;) {
                const auto n = read<Elf64_Nhdr>(at);
                const std::uint64_t name_at = at + sizeof(Elf64_Nhdr);
                // Property notes are 8-aligned in 64-bit files, the others 4-aligned.
                const std::uint64_t align = s.p_align == 8 ? 8 : 4;
                const std::uint64_t desc_at = name_at + (n.n_namesz + align - 1) / align * align;
                const std::uint64_t next = desc_at + (n.n_descsz + align - 1) / align * align;
                if (next > bytes_.size() || n.n_namesz == 0) {
                    break;
                }
                out.push_back({std::string(bytes_.data() + name_at, n.n_namesz - 1), n.n_type,
                               std::vector<char>(bytes_.data() + desc_at,
                                                 bytes_.data() + desc_at + n.n_descsz)});
                at = next;
            }
        }
        return out;
    }

    // The feature bits of a GNU property (0 when the file has none).
    std::uint32_t property(std::uint32_t type) const {
        for (const auto& n : notes()) {
            if (n.owner != "GNU" || n.type != NT_GNU_PROPERTY_TYPE_0) {
                continue;
            }
            for (std::size_t at = 0; at + 8 <= n.desc.size();) {
                std::uint32_t pr_type = 0;
                std::uint32_t pr_size = 0;
                std::memcpy(&pr_type, n.desc.data() + at, 4);
                std::memcpy(&pr_size, n.desc.data() + at + 4, 4);
                if (pr_type == type && pr_size >= 4 && at + 8 + 4 <= n.desc.size()) {
                    std::uint32_t bits = 0;
                    std::memcpy(&bits, n.desc.data() + at + 8, 4);
                    return bits;
                }
                at += 8 + (pr_size + 7u) / 8u * 8u;
            }
        }
        return 0;
    }

    template <typename T>
    T read(std::uint64_t at) const {
        // A read that would pass the end of the buffer returns an all-zero value, so callers get
        // no error from it.
        T value{};
        if (at + sizeof(T) <= bytes_.size()) {
            std::memcpy(&value, bytes_.data() + at, sizeof(T));
        }
        return value;
    }

  private:
    // Translates an address to a place in the file. With p_vaddr 0x2000, p_offset 0x1000 and
    // p_filesz 0x500, address 0x2010 gives 0x1010. Addresses in no segment's file-backed part give
    // 0.
    std::uint64_t file_offset(std::uint64_t address) const {
        for (const auto& s : segments_) {
            if (s.p_type == PT_LOAD && address >= s.p_vaddr && address < s.p_vaddr + s.p_filesz) {
                return address - s.p_vaddr + s.p_offset;
            }
        }
        return 0;
    }

    std::vector<char> bytes_;
    Elf64_Ehdr header_{};
    std::vector<Elf64_Phdr> segments_;
    std::vector<Elf64_Shdr> sections_;
};

bool has_flag(const std::vector<std::uint64_t>& values, std::uint64_t flag) {
    for (const auto v : values) {
        if ((v & flag) != 0) {
            return true;
        }
    }
    return false;
}

class PluginHardening : public ::testing::Test {
  protected:
    // A fatal failure in SetUp() makes the test framework skip the test body, so the tests need
    // not check valid() themselves.
    void SetUp() override { ASSERT_TRUE(elf_.valid()) << VISTREL_TEST_PLUGIN; }
    ElfFile elf_{VISTREL_TEST_PLUGIN};
};

TEST_F(PluginHardening, FullRelroWithImmediateBinding) {
    EXPECT_TRUE(elf_.segment(PT_GNU_RELRO).has_value());
    EXPECT_TRUE(has_flag(elf_.dynamic(DT_FLAGS), DF_BIND_NOW));
    EXPECT_TRUE(has_flag(elf_.dynamic(DT_FLAGS_1), DF_1_NOW));
}

TEST_F(PluginHardening, NoExecutableStackAndNoTextRelocations) {
    const auto stack = elf_.segment(PT_GNU_STACK);
    ASSERT_TRUE(stack.has_value()) << "without the marker the loader makes the stack executable";
    EXPECT_EQ(stack->p_flags & PF_X, 0u);
    // Text relocations can be announced by a DT_TEXTREL entry or by a bit in DT_FLAGS, so both
    // have to be absent.
    EXPECT_TRUE(elf_.dynamic(DT_TEXTREL).empty());
    EXPECT_FALSE(has_flag(elf_.dynamic(DT_FLAGS), DF_TEXTREL));
}

TEST_F(PluginHardening, StackProtectorAndFortifiedCalls) {
    bool stack_check = false;
    std::string fortified;
    for (const auto& s : elf_.dynamic_symbols()) {
        if (s.defined) {
            continue;
        }
        if (s.name == "__stack_chk_fail") {
            stack_check = true;
        } else if (s.name.size() > 4 && s.name.compare(s.name.size() - 4, 4, "_chk") == 0) {
            fortified += s.name + " ";
        }
    }
    EXPECT_TRUE(stack_check);
    if (VISTREL_FORTIFIED) {
        EXPECT_NE(fortified, "") << "no fortified libc call";
    } else {
        // Sanitizer and unoptimized builds leave them out.
        EXPECT_EQ(fortified, "");
    }
}

// The branch-protection property note is kept by the linker only when every input has it:
// our objects do (-mbranch-protection=standard on arm64, -fcf-protection on x86-64), and
// the start files decide (VISTREL_START_FILES_MARKED, found at configure time; Debian 12's
// crti.o and crtn.o have none). The code carries the protection either way: the entry
// starts with its landing pad or, on arm64, by signing its return address.
TEST_F(PluginHardening, BranchProtectionAsTheStartFilesAllow) {
    std::uint32_t first = 0;
    for (const auto& s : elf_.dynamic_symbols()) {
        if (s.defined && s.name == "lib_register_cpp") {
            first = elf_.read<std::uint32_t>(s.offset);
        }
    }
#if defined(__aarch64__)
    ASSERT_EQ(elf_.machine(), EM_AARCH64);
    constexpr std::uint32_t paciasp = 0xd503233f;
    constexpr std::uint32_t bti_c = 0xd503245f;
    EXPECT_TRUE(first == paciasp || first == bti_c) << std::hex << first;
    const bool bti = (elf_.property(GNU_PROPERTY_AARCH64_FEATURE_1_AND) &
                      GNU_PROPERTY_AARCH64_FEATURE_1_BTI) != 0;
    EXPECT_EQ(bti, VISTREL_START_FILES_MARKED != 0) << "readelf -n: BTI property";
#else
    ASSERT_EQ(elf_.machine(), EM_X86_64);
    constexpr std::uint32_t endbr64 = 0xfa1e0ff3;  // f3 0f 1e fa
    EXPECT_EQ(first, endbr64) << std::hex << first;
    constexpr std::uint32_t cet = GNU_PROPERTY_X86_FEATURE_1_IBT | GNU_PROPERTY_X86_FEATURE_1_SHSTK;
    const bool marked = (elf_.property(GNU_PROPERTY_X86_FEATURE_1_AND) & cet) == cet;
    EXPECT_EQ(marked, VISTREL_START_FILES_MARKED != 0) << "readelf -n: IBT and SHSTK property";
#endif
}

// The plug-in's version is read off the file, as the runner and `readelf -n` read it.
TEST_F(PluginHardening, CarriesItsVersionNote) {
    bool found = false;
    for (const auto& n : elf_.notes()) {
        if (n.owner == "Vistrel" && n.type == 1) {
            found = true;
            EXPECT_STREQ(n.desc.data(), VISTREL_PLUGIN_VERSION_TEXT);
        }
    }
    EXPECT_TRUE(found);
}

}  // namespace
