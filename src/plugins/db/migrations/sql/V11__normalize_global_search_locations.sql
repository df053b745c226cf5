-- The global search matches what the user sees: a file app by its file's
-- name, a web app by its host rather than the whole address.

-- The last component of a file app's path (either separator); the app's name
-- for web apps and for paths that end in a separator.
CREATE FUNCTION canvas_app_search_name(file_source CANVAS_FILE_SOURCE, file_path TEXT, app_name TEXT)
RETURNS TEXT
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$
    SELECT CASE
        WHEN file_source IS NULL THEN app_name
        ELSE coalesce(nullif(regexp_replace(file_path, '^.*[/\\]', ''), ''), app_name)
    END
$fn$;

-- The lower-case host without "www.". Addresses of other schemes have no host
-- to search (mailto:, about:, ...); "host:port" without a scheme reads as one.
CREATE FUNCTION canvas_app_search_url(app_url TEXT)
RETURNS TEXT
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$
    SELECT CASE
        WHEN app_url ~* '^[a-z][a-z0-9+.-]*:' AND app_url !~* '^https?://' THEN ''
        ELSE (
            SELECT lower(regexp_replace(
                CASE
                    WHEN authority ~ '^\[.*\]' THEN substring(authority FROM '^\[[^]]*\]')
                    ELSE split_part(authority, ':', 1)
                END,
                '^www\.', '', 'i'))
            FROM (
                SELECT regexp_replace(
                    regexp_replace(regexp_replace(app_url, '^[a-z][a-z0-9+.-]*://', '', 'i'), '[/#?].*$', ''),
                    '^.*@', '') AS authority
            ) AS parts
        )
    END
$fn$;

DROP INDEX canvas_app_name_trgm_idx;
CREATE INDEX canvas_app_name_trgm_idx ON canvas_app
    USING gin (canvas_app_search_name(file_source, file_path, name) gin_trgm_ops) WHERE deleted = false;

DROP INDEX canvas_app_url_trgm_idx;
CREATE INDEX canvas_app_url_trgm_idx ON canvas_app
    USING gin (canvas_app_search_url(url) gin_trgm_ops) WHERE deleted = false;
