"""The license API as a FastAPI app for uvicorn: the routes under / are
sync endpoints (FastAPI runs them in its thread pool, 40 threads), those
under /async/ are async endpoints that hand the store's calls to a thread
(anyio.to_thread, the same pool): the stores block, and an event loop
must never wait for one. The stores come from the environment (see
licensing_api.stores_from_environment).

    cd examples
    RIDADOV_STORE=mysql RIDADOV_POOL_SIZE=8 uvicorn --host 127.0.0.1 --port 8080 fastapi_app:app
"""

import anyio.to_thread
from fastapi import Depends, FastAPI, Request, Response

import licensing_api

stores = licensing_api.stores_from_environment()
app = FastAPI()


def as_response(status, answer):
    return Response(licensing_api.as_json(answer), status_code=status, media_type="application/json")


@app.api_route("/async/{path:path}", methods=["GET", "POST", "DELETE"])
async def async_request(path: str, request: Request):
    body = await request.body()
    status, answer = await anyio.to_thread.run_sync(licensing_api.respond, stores, request.method, "/" + path, body)
    return as_response(status, answer)


async def raw_body(request: Request) -> bytes:
    # Read on the event loop; the sync endpoint then runs in a thread.
    return await request.body()


@app.api_route("/{path:path}", methods=["GET", "POST", "DELETE"])
def sync_request(path: str, request: Request, body: bytes = Depends(raw_body)):
    status, answer = licensing_api.respond(stores, request.method, "/" + path, body)
    return as_response(status, answer)
