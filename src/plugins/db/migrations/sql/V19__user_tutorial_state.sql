-- Tutorial progress per owner: one "settings" row and one row per completed
-- step ("step:" and the step's key).

CREATE TABLE user_tutorial_state (
    id UUID PRIMARY KEY,
    user_id UUID,
    state_key TEXT NOT NULL,
    completed_revision INTEGER,
    enabled BOOLEAN,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted BOOLEAN NOT NULL DEFAULT false,
    "new" BOOLEAN NOT NULL DEFAULT false,
    modified_columns TEXT[] NOT NULL DEFAULT '{}'::text[],
    sent_to_server BOOLEAN NOT NULL DEFAULT false,
    synced BOOLEAN GENERATED ALWAYS AS (array_length(modified_columns, 1) IS NULL AND NOT deleted AND NOT "new") STORED,
    CONSTRAINT user_tutorial_state_value_check CHECK (
        (state_key = 'settings' AND enabled IS NOT NULL AND completed_revision IS NULL)
        OR (state_key LIKE 'step:%' AND enabled IS NULL AND completed_revision IS NOT NULL
            AND completed_revision > 0))
);

-- Not partial on deleted: a key exists once per owner, live or deleted, so a
-- later write of it finds the old row.
CREATE UNIQUE INDEX user_tutorial_state_owned_key_unique ON user_tutorial_state (user_id, state_key)
    WHERE user_id IS NOT NULL;
CREATE UNIQUE INDEX user_tutorial_state_anonymous_key_unique ON user_tutorial_state (state_key)
    WHERE user_id IS NULL;

SELECT client_sync_attach_table('public.user_tutorial_state'::regclass,
    ARRAY['state_key', 'completed_revision', 'enabled']::text[]);

SELECT pool_change_attach_table('public.user_tutorial_state'::regclass, 'pool.userTutorialState', false,
    'id', 'user_id',
    ARRAY['id', 'user_id', 'state_key', 'completed_revision', 'enabled', 'updated_at']::text[]);

SELECT client_ensure_updated_at_triggers();
