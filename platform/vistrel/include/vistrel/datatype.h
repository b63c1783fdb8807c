#pragma once

#include <string>
#include <string_view>

namespace Vistrel {

// The id of the record type that travels over a port. Well-known ids have the form
// "/prefix/well-known.<signature>/<record name>"; the signature fixes the layout.
class Datatype {
  public:
    explicit Datatype(std::string id) : id_(std::move(id)) {}

    const std::string& id() const { return id_; }

    // The signature part of a well-known id, empty for any other id.
    std::string_view signature() const;
    // The record name (the text after the last '/').
    std::string_view record_name() const;

    friend bool operator==(const Datatype& a, const Datatype& b) { return a.id_ == b.id_; }

  private:
    std::string id_;
};

}  // namespace Vistrel
