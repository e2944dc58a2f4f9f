#pragma once
// The library's text archive reader, for text that comes from outside (a formula stored in
// ClickHouse). It is a text_iarchive, so every class registered for text archives loads through
// it, but it checks what the library itself reads unchecked: a class id that is negative yet not
// the null-pointer tag (the library uses it as an index), and the lengths of the signature and
// of a class's export key (which the library sizes a string to before reading it).

#include <cstddef>
#include <cstring>
#include <istream>
#include <string>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/basic_archive.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/serialization/throw_exception.hpp>

#include "utilities/serialization/HostValueSerialization.h"

namespace zel {

class CheckedTextIArchive : public boost::archive::text_iarchive {
public:
    explicit CheckedTextIArchive(std::istream& is) : boost::archive::text_iarchive(is, boost::archive::no_header) {
        // The header as the library reads it, its signature through the checked string read.
        std::string signature;
        archive_detail::TextStringToken token{&signature};
        load(token);
        if (signature != boost::archive::BOOST_ARCHIVE_SIGNATURE()) {
            refuse(boost::archive::archive_exception::invalid_signature);
        }
        boost::serialization::library_version_type version;
        *This() >> version;
        set_library_version(version);
        if (boost::archive::BOOST_ARCHIVE_VERSION() < version) {
            refuse(boost::archive::archive_exception::unsupported_version);
        }
    }

private:
    [[noreturn]] static void refuse(boost::archive::archive_exception::exception_code code) {
        boost::serialization::throw_exception(boost::archive::archive_exception(code));
    }

    void vload(boost::archive::class_id_type& id) override {
        *This() >> id;
        if (static_cast<int>(id) < -1) {
            refuse(boost::archive::archive_exception::input_stream_error);
        }
    }

    void vload(boost::archive::class_name_type& name) override {
        std::size_t size = 0;
        if (!(is >> size)) {
            refuse(boost::archive::archive_exception::input_stream_error);
        }
        if (size > BOOST_SERIALIZATION_MAX_KEY_SIZE - 1) {
            refuse(boost::archive::archive_exception::invalid_class_name);
        }
        is.get();
        is.read(name.t, static_cast<std::streamsize>(size));
        if (static_cast<std::size_t>(is.gcount()) != size) {
            refuse(boost::archive::archive_exception::input_stream_error);
        }
        name.t[size] = '\0';
    }
};

}  // namespace zel
