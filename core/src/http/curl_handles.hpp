/*
 * Each alias pairs a curl handle type with its own curl cleanup call through CurlFree, a deleter
 * that forwards the pointer to the function given as its template argument.
 */
#pragma once
// Owning holders of curl's handles.

#include <memory>

#include <curl/curl.h>

namespace vc::detail {

template <auto Free>
struct CurlFree {
    template <class T>
    void operator()(T* handle) const {
        Free(handle);
    }
};

using EasyPtr = std::unique_ptr<CURL, CurlFree<curl_easy_cleanup>>;
using MultiPtr = std::unique_ptr<CURLM, CurlFree<curl_multi_cleanup>>;
using SlistPtr = std::unique_ptr<curl_slist, CurlFree<curl_slist_free_all>>;
using UrlPtr = std::unique_ptr<CURLU, CurlFree<curl_url_cleanup>>;

}  // namespace vc::detail
