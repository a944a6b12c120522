/*
 * Abstract interface through which callers send text to, close and identify one client connection.
 */
#pragma once
#include <memory>
#include <string>
#include <string_view>

class IWSSession {
public:
    virtual void write(std::string_view message) = 0;
    virtual void close() = 0;
    virtual std::string client_ip() const = 0;
    virtual std::string client_port() const = 0;
    virtual ~IWSSession() = default;
};
