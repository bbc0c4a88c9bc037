# A container image that serves one quarn program with `quarn serve`:
#
#   docker build -t my-gateway --build-arg PROGRAM=examples/gateway.qn .
#   docker run --rm -p 8080:8080 my-gateway
#
# The build stage compiles the `quarn` command only (no Python module); the image holds that
# command, libcurl and the CA certificates, and runs as an unprivileged user. SIGTERM (what
# `docker stop` and orchestrators send) stops it gracefully: requests in flight finish first.
FROM debian:bookworm AS build
RUN apt-get update && apt-get install -y --no-install-recommends \
      g++ cmake ninja-build pkg-config rapidjson-dev libcurl4-openssl-dev libboost-dev \
      zlib1g-dev ca-certificates && \
    rm -rf /var/lib/apt/lists/*
COPY . /src
RUN cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_PYTHON=OFF && \
    cmake --build /build --target quarn_cli

FROM debian:bookworm-slim
RUN apt-get update && apt-get install -y --no-install-recommends libcurl4 ca-certificates && \
    rm -rf /var/lib/apt/lists/*
COPY --from=build /build/quarn /usr/local/bin/quarn
ARG PROGRAM=examples/gateway.qn
COPY ${PROGRAM} /app/program.qn
USER nobody
EXPOSE 8080
STOPSIGNAL SIGTERM
ENTRYPOINT ["quarn", "serve", "--host", "0.0.0.0", "--port", "8080"]
CMD ["/app/program.qn"]
