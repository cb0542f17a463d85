/*
 * Builds the HTML pages as complete documents in memory. Each public function passes a fixed title
 * and body to page(), which adds the shared head and inline style; the server picks the status and
 * headers.
 */
#include "pages.h"

namespace unsubscribe::pages {

namespace {

// Title and body go in unescaped. The callers pass literals; a value taken from a request would
// have to be escaped first.
QByteArray page(const QByteArray &title, const QByteArray &body)
{
    return "<!DOCTYPE html>\n<html lang=\"pt-BR\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" + title + "</title><style>"
           "body{font-family:sans-serif;max-width:32em;margin:3em auto;padding:0 1em;color:#222;line-height:1.5}"
           "h1{font-size:1.4em}button{font-size:1.1em;padding:.6em 1.4em;border:0;border-radius:4px;"
           "background:#1f5fa8;color:#fff;cursor:pointer}button:focus{outline:3px solid #f0a500}"
           "</style></head><body>" + body + "</body></html>\n";
}

} // namespace

// The hidden field's name and value must stay equal to what Server::Request::onField compares, or
// the button's own post is answered 400.
QByteArray confirmForm()
{
    // No action: the form posts to the address it was shown at, whatever path the proxy gives it.
    return page("Descadastro",
                "<h1>Deixar de receber nossas mensagens</h1>"
                "<p>Confirme com o botão abaixo e este endereço não receberá mais as nossas campanhas.</p>"
                "<form method=\"post\"><input type=\"hidden\" name=\"List-Unsubscribe\" value=\"One-Click\">"
                "<button type=\"submit\" id=\"descadastrar\">Descadastrar</button></form>");
}

QByteArray done()
{
    return page("Descadastro recebido",
                "<h1>Descadastro recebido</h1>"
                "<p>Pronto: este endereço não receberá mais as nossas campanhas. O pedido é atendido em até dois dias.</p>");
}

QByteArray notFound()
{
    return page("Página não encontrada", "<h1>Página não encontrada</h1><p>Confira o endereço do link.</p>");
}

// Served with 429 and also with 503, when the journal could not keep the request.
QByteArray tooMany()
{
    return page("Muitos pedidos", "<h1>Muitos pedidos</h1><p>Tente de novo daqui a um minuto.</p>");
}

QByteArray badRequest()
{
    return page("Pedido inválido", "<h1>Pedido inválido</h1><p>Use o botão da página do link.</p>");
}

} // namespace unsubscribe::pages
