#pragma once
// A compact JSON writer for the large views: the caller writes the members of each object in byte
// order of their names, so the text is the same as the library's dump of the same document.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/ViewJson.h"

namespace Processor {

class ViewWriter {
public:
    std::string& Text() { return out_; }
    const std::string& Text() const { return out_; }

    void BeginObject() { Open('{'); }
    void EndObject() { Close('}'); }
    void BeginArray() { Open('['); }
    void EndArray() { Close(']'); }

    void Key(std::string_view name)
    {
        Separate();
        out_ += '"';
        out_ += name;
        out_ += "\":";
        after_key_ = true;
    }
    void Bool(bool v)
    {
        Separate();
        out_ += v ? "true" : "false";
    }
    template <class T>
    void Number(T v)
    {
        Separate();
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }
    void String(std::string_view s)
    {
        Separate();
        for (const unsigned char ch : s)
            if (ch < 0x20 || ch >= 0x7f || ch == '"' || ch == '\\') {
                out_ += Dump(nlohmann::json(std::string(s)));
                return;
            }
        out_ += '"';
        out_ += s;
        out_ += '"';
    }
    void Json(const nlohmann::json& v)
    {
        Separate();
        out_ += Dump(v);
    }
    // A value already written as JSON text.
    void Raw(std::string_view text)
    {
        Separate();
        out_ += text;
    }
    // Comma-separated values already written, as the elements of an array.
    void ArrayOf(std::string_view elements)
    {
        Separate();
        out_ += '[';
        out_ += elements;
        out_ += ']';
    }

private:
    void Separate()
    {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (first_.empty()) {
            if (!out_.empty())  // a list of elements written on their own
                out_ += ',';
        } else {
            if (!first_.back())
                out_ += ',';
            first_.back() = false;
        }
    }
    void Open(char c)
    {
        Separate();
        out_ += c;
        first_.push_back(true);
    }
    void Close(char c)
    {
        out_ += c;
        first_.pop_back();
    }

    std::string out_;
    std::vector<bool> first_;
    bool after_key_ = false;
};

}  // namespace Processor
