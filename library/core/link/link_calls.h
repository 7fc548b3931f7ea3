/* SPDX-License-Identifier: MIT */
// The calls an application makes on the instance and on a link: sending a
// payload and fetching replies. Each records its reason on failure and
// keeps errno as the caller had it on success.
#pragma once

namespace kovra {

// The interface instance (KOVRA_EnviarDados, KOVRA_EnviarComando,
// KOVRA_ObterRetorno).
int instance_send(const unsigned char* payload, int length) noexcept;
int instance_send_text(const char* text) noexcept;
int instance_fetch(unsigned char* buffer, int capacity, int timeout_seconds) noexcept;

// A link by its handle (KOVRA_Enviar, KOVRA_ObterResposta).
int link_send(int id, const unsigned char* payload, int length) noexcept;
int link_fetch(int id, unsigned char* buffer, int capacity, int timeout_ms) noexcept;

}  // namespace kovra
